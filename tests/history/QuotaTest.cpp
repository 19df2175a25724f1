// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryRecorder.h"
#include "history/Quota.h"
#include "tests/history/HistoryFixture.h"

namespace {

// Decimal units count in thousands, and the binary ones with an i count in powers of 1024. Any
// case works, and blanks are allowed around the text or between number and unit. A bare number is
// bytes. For example, "0.5 MiB" is 0.5 × 1048576 = 524288 and "50 GiB" is 50 × 2^30.
TEST(QuotaSize, ReadsSizesWithUnits)
{
    const struct {
        const char* Text;
        std::int64_t Bytes;
    } good[] = {
        {"500 MB", 500'000'000},
        {"50 GiB", 50LL << 30},
        {"1.5 TB", 1'500'000'000'000},
        {"1000", 1000},
        {" 2 kib ", 2048},
        {"2KB", 2000},
        {"0.5 MiB", 524288},
        {"7 b", 7},
        {"8000 TiB", 8000LL << 40},
    };
    for (const auto& c : good) {
        std::string problem;
        EXPECT_EQ(ParseQuotaSize(c.Text, &problem), std::optional<std::int64_t>(c.Bytes)) << c.Text << ": " << problem;
    }
    // The rejected texts include zero, a size under one byte, an exponent and a unit split by a
    // blank. They also include 9000000 TiB, about 9.9e18 bytes, which is above the int64 limit of
    // about 9.22e18. Each problem text must quote the input in single quotes.
    for (const char* text : {"", "MB", "5 XB", "0", "0.1", "-5 MB", "1.2.3 MB", "1e3", "5 M B", "9000000 TiB"}) {
        std::string problem;
        EXPECT_EQ(ParseQuotaSize(text, &problem), std::nullopt) << text;
        EXPECT_NE(problem.find(std::string("'") + text + "'"), std::string::npos) << problem;
    }
    // Beyond what a double holds: too large, not "0 bytes".
    std::string problem;
    // Four hundred nines exceed the largest double, about 1.8e308, so the value cannot be formed
    // at all and must come back as an error.
    EXPECT_EQ(ParseQuotaSize(std::string(400, '9') + " B", &problem), std::nullopt);
    EXPECT_NE(problem.find("too large"), std::string::npos) << problem;
}

// An empty text means day 1, and blanks around the number are allowed. Days 29 and above fail, so
// any accepted start day occurs in every month, February included.
TEST(QuotaStartDay, IsADayFrom1To28)
{
    const struct {
        const char* Text;
        std::optional<int> Day;
    } cases[] = {{"", 1}, {"1", 1}, {" 28 ", 28}, {"15", 15}, {"0", {}}, {"29", {}}, {"31", {}}, {"x", {}}, {"-1", {}},
                 {"100", {}}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseQuotaStartDay(c.Text), c.Day) << c.Text;
}

class QuotaMonthTest : public HistoryFixture {};

// The month starts at the most recent local midnight of StartDay that is not after Time. At day
// 20, 20 March 00:00 itself already counts, while one second earlier still belongs to the month
// from 20 February. Early January reaches back into December of the year before. POSIX zone signs
// are reversed, so "UTC+5" is five hours behind UTC: 1 March 03:00 UTC is still 28 February
// locally, and 1 February local midnight is 05:00 UTC.
TEST_F(QuotaMonthTest, BeginsAtLocalMidnightOfTheStartDay)
{
    const struct {
        const char* Zone;
        std::int64_t Time;
        int StartDay;
        std::int64_t Start;
    } cases[] = {
        {"UTC0", Utc(2026, 3, 15, 12), 1, Utc(2026, 3, 1)},
        {"UTC0", Utc(2026, 3, 15, 12), 20, Utc(2026, 2, 20)},
        {"UTC0", Utc(2026, 3, 20), 20, Utc(2026, 3, 20)},
        {"UTC0", Utc(2026, 3, 19, 23, 59, 59), 20, Utc(2026, 2, 20)},
        {"UTC0", Utc(2026, 1, 5), 10, Utc(2025, 12, 10)},
        {"UTC0", Utc(2026, 3, 1), 28, Utc(2026, 2, 28)},
        // Two hours east, 28 February 23:00 UTC is already 1 March.
        {"UTC-2", Utc(2026, 2, 28, 23), 1, Utc(2026, 2, 28, 22)},
        {"UTC+5", Utc(2026, 3, 1, 3), 1, Utc(2026, 2, 1, 5)},
    };
    for (const auto& c : cases) {
        // The zone is set per case because the start depends on local time.
        UseTimeZone(c.Zone);
        EXPECT_EQ(QuotaMonthStart(c.Time, c.StartDay), c.Start) << c.Zone << " " << c.Time << " day " << c.StartDay;
    }
}

// Mark 80 is reached when used is at least 80 % of the quota, and mark 100 when used is at least
// the quota. So 4 of 5 is exactly 80 %, 3 of 5 is only 60 %, and a zero quota gives no mark. The
// INT64_MAX rows use values for which used × 100 would not fit in int64.
TEST(QuotaMarks, EightyAndHundredPercent)
{
    using V = std::vector<int>;
    const struct {
        std::int64_t Used, Quota;
        V Marks;
    } cases[] = {
        {0, 1000, {}},        {799, 1000, {}},          {800, 1000, {80}},
        {999, 1000, {80}},    {1000, 1000, {80, 100}},  {5000, 1000, {80, 100}},
        {4, 5, {80}},         {3, 5, {}},               {INT64_MAX, INT64_MAX, {80, 100}},
        {INT64_MAX / 10 * 8, INT64_MAX, {}}, // just below 80 %, no overflow
        {100, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuotaMarksReached(c.Used, c.Quota), c.Marks) << c.Used << " of " << c.Quota;
}

// Each mark is told once per quota month, also by a new run on the same
// file; the next quota month starts afresh; ranges without a quota are
// never told.
TEST_F(QuotaMonthTest, MarksAreToldOncePerQuotaMonth)
{
    // The recorder's clock lambda captures now by reference, so adding to now moves the recorder's
    // time.
    std::int64_t now = Utc(2026, 3, 18, 9);
    std::vector<std::string> told;
    auto makeRecorder = [&] {
        auto r = std::make_unique<THistoryRecorder>(File(), [&] { return now; }, nullptr);
        // Web gets 1000 bytes from day 20 and Mail 100 bytes from day 1, while Other gets no
        // quota. The callback writes each mark as the name, the mark and the month's use.
        r->SetQuotas({{1, "Web", {1000, 20}}, {2, "Mail", {100, 1}}},
                     [&](const THistoryRecorder::TRangeQuota& q, int mark, std::int64_t used) {
                         told.push_back(q.Name + " " + std::to_string(mark) + " " + std::to_string(used));
                     });
        return r;
    };
    auto recorder = makeRecorder();
    struct Step {
        std::int64_t Advance;
        std::int64_t Web, Mail, Other;
        bool Restart;
        std::vector<std::string> Told; // what this step tells
    };
    // Web's 700 is 70 %, 800 crosses 80 and 850 adds nothing. After the restart, Web's 1050
    // crosses 100, while Mail's 120 crosses both marks at once. The seventh step starts from
    // 09:05, after five 60 s advances, and lands on 1 April, where Mail's month begins anew. Its
    // 90 bytes are 90 % and tell only 80. On 20 April, Web's 850 of 1000 tells 80 again.
    const Step steps[] = {
        {0, 700, 0, 5000, false, {}},
        {60, 100, 0, 0, false, {"Web 80 800"}},
        {60, 50, 0, 0, false, {}},
        {60, 0, 0, 0, true, {}},                   // a new run tells nothing again
        {60, 200, 120, 0, false, {"Web 100 1050", "Mail 80 120", "Mail 100 120"}},
        {60, 10, 10, 0, true, {}},
        // 1 April: Mail's quota month is new, Web's (from the 20th) not yet.
        {Utc(2026, 4, 1) - Utc(2026, 3, 18, 9, 5), 0, 90, 0, false, {"Mail 80 90"}},
        // 20 April: Web's new quota month.
        {19 * 86400, 850, 0, 0, false, {"Web 80 850"}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        now += s.Advance;
        if (s.Restart) {
            // The old recorder is destroyed before the new one is built, so the two never exist at
            // once.
            recorder.reset();
            recorder = makeRecorder();
        }
        recorder->Add(1, "Web", now, s.Web);
        recorder->Add(2, "Mail", now, s.Mail);
        recorder->Add(3, "Other", now, s.Other);
        // Clearing after the Adds and checking after Flush shows that the marks are told by Flush.
        told.clear();
        ASSERT_TRUE(recorder->Flush());
        EXPECT_EQ(told, s.Told);
    }
}

} // namespace
