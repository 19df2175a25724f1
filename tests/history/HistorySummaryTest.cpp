// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistorySummary.h"
#include "tests/history/HistoryFixture.h"

#include <numeric>

namespace {

class HistorySummaryTest : public HistoryFixture {};

TEST_F(HistorySummaryTest, LastThirtyDaysAndThisQuotaMonth)
{
    THistoryStore store(File(), THistoryStore::TMode::ReadWrite);
    store.Record({{1, "Web", Utc(2026, 3, 31, 9), 10},
                  {1, "Web", Utc(2026, 3, 2, 0, 0), 5},
                  {1, "Web", Utc(2026, 3, 1, 23, 59), 1000}, // the day before the thirty
                  {2, "Mail", Utc(2026, 3, 15, 12), 7}});
    const auto s = SummarizeHistory(store, Utc(2026, 3, 31, 15), {{1, "Web", {100, 1}}, {2, "Mail", {50, 20}}});
    ASSERT_EQ(s.DayStarts.size(), 30u);
    EXPECT_EQ(s.DayStarts.front(), Utc(2026, 3, 2));
    EXPECT_EQ(s.DayStarts.back(), Utc(2026, 3, 31));
    ASSERT_EQ(s.Ranges.size(), 2u);
    EXPECT_EQ(s.Ranges[0].Name, "Web");
    EXPECT_EQ(s.Ranges[0].Bytes.front(), 5);
    EXPECT_EQ(s.Ranges[0].Bytes.back(), 10);
    EXPECT_EQ(std::accumulate(s.Ranges[0].Bytes.begin(), s.Ranges[0].Bytes.end(), std::int64_t(0)), 15);
    EXPECT_EQ(s.Ranges[1].Name, "Mail");
    EXPECT_EQ(s.Ranges[1].Bytes[13], 7);
    ASSERT_EQ(s.Quotas.size(), 2u);
    // Web's quota month began on 1 March and holds the day before the
    // thirty too; Mail's began on 20 March, after its traffic.
    EXPECT_EQ(s.Quotas[0].Used, 1015);
    EXPECT_EQ(s.Quotas[0].MonthStart, Utc(2026, 3, 1));
    EXPECT_EQ(s.Quotas[1].Used, 0);
    EXPECT_EQ(s.Quotas[1].MonthStart, Utc(2026, 3, 20));
}

// Across a clock change every day still begins at local midnight.
TEST_F(HistorySummaryTest, DaysAreLocalMidnightsAcrossAClockChange)
{
    UseTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    THistoryStore store(File(), THistoryStore::TMode::ReadWrite);
    // 29 March 2026, the day of 23 hours: 00:30 and 23:30 local.
    store.Record({{1, "Web", Utc(2026, 3, 28, 23, 30), 1}, {1, "Web", Utc(2026, 3, 29, 21, 30), 2}});
    const auto s = SummarizeHistory(store, Utc(2026, 4, 10, 12), {});
    ASSERT_EQ(s.DayStarts.size(), 30u);
    for (size_t i = 0; i < s.DayStarts.size(); ++i) {
        EXPECT_EQ(s.DayStarts[i], HistoryBucketStart(THistoryBy::Day, s.DayStarts[i]));
        if (i) {
            EXPECT_GT(s.DayStarts[i], s.DayStarts[i - 1]);
        }
    }
    EXPECT_EQ(s.DayStarts.back(), Utc(2026, 4, 9, 22));
    ASSERT_EQ(s.Ranges.size(), 1u);
    const auto day = std::find(s.DayStarts.begin(), s.DayStarts.end(), Utc(2026, 3, 28, 23)) - s.DayStarts.begin();
    EXPECT_EQ(s.Ranges[0].Bytes[size_t(day)], 3);
}

} // namespace
