// SPDX-License-Identifier: GPL-3.0-or-later
// The counters model behind the window and the tooltip: rates from amounts
// and period lengths, units at their boundaries, the ten-minute ring and the
// busiest ranges, driven period by period.

#include "app/CountersModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using TSeconds = TCountersModel::TSeconds;

constexpr double KiB = 1024.0, MiB = KiB * 1024, GiB = MiB * 1024;

// A model with named ranges, started at a fixed wall time, ticked with the
// amounts of one period at a time.
class CountersModelTest : public ::testing::Test {
protected:
    void Start(std::vector<std::string> names)
    {
        readings_.clear();
        for (auto& n : names)
            readings_.push_back({std::move(n), 0, 0});
        model_.Started(readings_, Epoch + 5s);
    }
    // Each range's period amount, added to its total as the tray does.
    void Tick(const std::vector<int64_t>& amounts, double seconds = 1.0)
    {
        for (std::size_t i = 0; i < readings_.size(); ++i) {
            readings_[i].LastPeriodAmount = amounts[i];
            readings_[i].TotalAmount += amounts[i];
        }
        model_.Tick(readings_, TSeconds(seconds));
    }
    std::vector<double> Rates(int index) const
    {
        std::vector<double> rates;
        for (const auto& p : model_.History(index))
            rates.push_back(p.Rate);
        return rates;
    }

    static inline const TCountersModel::TWallTime Epoch{};
    TCountersModel model_;
    std::vector<TRangeReading> readings_;
};

TEST(CountersFormat, UnitsChangeWhereTheRoundedFigureReaches1024)
{
    const struct {
        double bytes;
        const char* shown;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1023.4, "1023 B"},
        {1023.5, "1.0 KiB"},  // would read "1024 B"
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1023.9 * KiB, "1023.9 KiB"},
        {1023.95 * KiB, "1.0 MiB"},  // would read "1024.0 KiB"
        {MiB, "1.0 MiB"},
        {1.2 * MiB, "1.2 MiB"},
        {999.5 * MiB, "999.5 MiB"},
        {GiB - 1, "1.0 GiB"},
        {3 * GiB, "3.0 GiB"},
        {1024 * GiB, "1024.0 GiB"},  // the largest unit goes on counting
        {-100, "-100 B"},
        {-1.5 * KiB, "-1.5 KiB"},
        {-0.2, "0 B"},
        {std::numeric_limits<double>::quiet_NaN(), "? B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatAmount(c.bytes), c.shown);
        EXPECT_EQ(FormatRate(c.bytes), std::string(c.shown) + "/s");
    }
}

TEST_F(CountersModelTest, RatesAreTheLastPeriodsAmountOverItsRealLength)
{
    const struct {
        int64_t amount;
        double seconds;
        double rate;
    } cases[] = {
        {1000, 1.0, 1000},
        {1000, 1.25, 800},  // a tick that came late
        {3072, 1.5, 2048},
        {0, 1.0, 0},
        {5000, 0.0, 0},  // no length: no rate rather than infinity
        {int64_t(1) << 40, 1.0, 1099511627776.0},
    };
    Start({"In", "Out"});
    int64_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " bytes in " + std::to_string(c.seconds) + " s");
        Tick({c.amount, 7}, c.seconds);
        total += c.amount;
        EXPECT_DOUBLE_EQ(model_.Row(0).Rate, c.rate);
        EXPECT_EQ(model_.Row(0).PeriodAmount, c.amount);
        EXPECT_EQ(model_.Row(0).TotalAmount, total);
        // Each range its own amount over the same length.
        EXPECT_DOUBLE_EQ(model_.Row(1).Rate, c.seconds > 0 ? 7 / c.seconds : 0);
    }
    EXPECT_EQ(model_.RateLine(0), "In  1024.0 GiB/s");
    Tick({int64_t(1.2 * MiB), 0});
    EXPECT_EQ(model_.RateLine(0), "In  1.2 MiB/s");
    EXPECT_EQ(model_.RateLine(1), "Out  0 B/s");
}

TEST_F(CountersModelTest, TheRingKeepsTheLastTenMinutesOfPeriods)
{
    const struct {
        const char* name;
        int ticks;
        double seconds;
        int kept;
        double oldestAge;
    } cases[] = {
        {"a few periods", 10, 1.0, 10, 9},
        {"exactly full", 600, 1.0, 600, 599},
        {"one more pushes out the oldest", 601, 1.0, 600, 599},
        {"wrapped several times", 1850, 1.0, 600, 599},
        {"two-second periods: 600 s back, the end included", 400, 2.0, 301, 600},
        {"short periods: the slots run out first", 1000, 0.5, 600, 299.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start({"A"});
        // Every period's amount is its number, to tell the order.
        for (int t = 1; t <= c.ticks; ++t)
            Tick({int64_t(t)}, c.seconds);
        const auto history = model_.History(0);
        ASSERT_EQ(int(history.size()), c.kept);
        EXPECT_EQ(model_.HistorySize(), c.kept);
        EXPECT_DOUBLE_EQ(history.front().SecondsAgo, c.oldestAge);
        EXPECT_DOUBLE_EQ(history.back().SecondsAgo, 0);
        for (std::size_t k = 0; k < history.size(); ++k) {
            const int period = c.ticks - c.kept + 1 + int(k);
            ASSERT_DOUBLE_EQ(history[k].Rate, period / c.seconds) << "point " << k;
            ASSERT_DOUBLE_EQ(history[k].SecondsAgo, (c.ticks - period) * c.seconds) << "point " << k;
        }
    }
}

TEST_F(CountersModelTest, ALongPeriodPushesOutWhatLiesBeyondTenMinutes)
{
    Start({"A", "B"});
    for (int t = 0; t < 5; ++t)
        Tick({100, 200});
    // The lock was held by another program for a long while.
    Tick({50, 60}, 598.0);
    EXPECT_EQ(model_.HistorySize(), 4);  // ages 600, 599, 598 and 0
    Tick({1, 2}, 3.0);
    ASSERT_EQ(model_.HistorySize(), 2);
    const auto b = model_.History(1);
    EXPECT_DOUBLE_EQ(b[0].SecondsAgo, 3.0);
    EXPECT_DOUBLE_EQ(b[0].Rate, 60 / 598.0);
    EXPECT_DOUBLE_EQ(b[1].Rate, 2 / 3.0);
    EXPECT_TRUE(model_.History(2).empty());
    EXPECT_TRUE(model_.History(-1).empty());
}

TEST_F(CountersModelTest, TheBusiestRangesComeFirstAndEqualOnesInRangeOrder)
{
    const struct {
        std::vector<int64_t> amounts;
        int count;
        std::vector<int> busiest;
    } cases[] = {
        {{0, 0, 0}, 2, {0, 1}},
        {{5, 9, 1}, 2, {1, 0}},
        {{5, 9, 9}, 5, {1, 2, 0}},
        {{1, 2, 3, 4, 5, 6, 7}, TCountersModel::ToolTipRanges, {6, 5, 4, 3, 2}},
        {{3, 3}, 0, {}},
        {{}, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.amounts));
        Start(std::vector<std::string>(c.amounts.size(), "r"));
        Tick(c.amounts);
        EXPECT_EQ(model_.Busiest(c.count), c.busiest);
    }
}

TEST_F(CountersModelTest, OtherRangesStartTheRowsAndTheHistoryAfresh)
{
    Start({"In", "Out"});
    Tick({10, 20});
    Tick({30, 40});
    const auto generation = model_.Generation();
    EXPECT_EQ(model_.Ticks(), 2u);

    // The same names: the rows go on.
    Tick({50, 60});
    EXPECT_EQ(model_.Generation(), generation);
    EXPECT_EQ(model_.HistorySize(), 3);

    // The block now holds another ranges file's names.
    readings_ = {{"Web", 0, 0}, {"Mail", 0, 0}, {"DNS", 0, 0}};
    Tick({1, 2, 3});
    EXPECT_GT(model_.Generation(), generation);
    ASSERT_EQ(model_.RangeCount(), 3);
    EXPECT_EQ(model_.Row(2).Name, "DNS");
    EXPECT_EQ(model_.Row(2).TotalAmount, 3);
    EXPECT_EQ(model_.Ticks(), 1u);
    EXPECT_EQ(model_.HistorySize(), 1);
    EXPECT_DOUBLE_EQ(model_.History(2)[0].Rate, 3);
}

TEST_F(CountersModelTest, ClearAndStopFollowWhatTheyDoToTheBlock)
{
    Start({"In", "Out"});
    EXPECT_EQ(model_.CountingSince(), Epoch + 5s);
    Tick({100, 200});
    Tick({300, 400});

    // Clear All Counts: totals 0 at once, the last period's figures stay
    // until the next tick.
    model_.Cleared(Epoch + 60s);
    EXPECT_EQ(model_.CountingSince(), Epoch + 60s);
    EXPECT_EQ(model_.Row(0).TotalAmount, 0);
    EXPECT_EQ(model_.Row(1).TotalAmount, 0);
    EXPECT_EQ(model_.Row(1).PeriodAmount, 400);
    EXPECT_DOUBLE_EQ(model_.Row(1).Rate, 400);

    // Stop: no period runs; the chart keeps what it drew.
    model_.Stopped();
    EXPECT_DOUBLE_EQ(model_.Row(1).Rate, 0);
    EXPECT_EQ(model_.Row(1).PeriodAmount, 0);
    EXPECT_EQ(model_.Row(1).Name, "Out");
    EXPECT_EQ(Rates(1), (std::vector<double>{200, 400}));

    // Start again: totals from the block, nothing measured, a new chart.
    readings_[1].TotalAmount = 0;
    model_.Started(readings_, Epoch + 90s);
    EXPECT_EQ(model_.CountingSince(), Epoch + 90s);
    EXPECT_EQ(model_.HistorySize(), 0);
    EXPECT_DOUBLE_EQ(model_.Row(1).Rate, 0);
}

TEST(CountersState, TheStateLineSaysWhatTheTrayDoesAndWhy)
{
    const struct {
        TCaptureState state;
        const char* line;
    } cases[] = {
        {{true, "eth0", "", false, 0, 0}, "Monitoring on eth0"},
        {{true, "eth0", "", true, 120345, 7}, "Monitoring on eth0 - libpcap: received 120345, dropped 7"},
        {{false, "", "", false, 0, 0}, "Idle"},
        {{false, "eth0", "", true, 12, 0}, "Idle - last capture, libpcap: received 12, dropped 0"},
        {{false, "", "Start failed: That device is not up\nAdapter: eth1", false, 0, 0},
         "Idle - Start failed: That device is not up; Adapter: eth1"},
        {{false, "veth0", "The capture ended: Snoop Error: pcap_next_ex return -1\nThe interface disappeared", true,
          40, 1},
         "Idle - The capture ended: Snoop Error: pcap_next_ex return -1; The interface disappeared"
         " - last capture, libpcap: received 40, dropped 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StateLine(c.state), c.line);
}

} // namespace
