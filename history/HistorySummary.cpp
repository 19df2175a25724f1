// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistorySummary.h"

#include <algorithm>
#include <ctime>

THistorySummary SummarizeHistory(const THistoryStore& Store, std::int64_t Now,
                                 const std::vector<THistoryRecorder::TRangeQuota>& Quotas)
{
    THistorySummary s;
    // Midnights by the calendar, not by 86400 s: days with a clock change
    // are 23 or 25 hours long.
    const std::int64_t today = HistoryBucketStart(THistoryBy::Day, Now);
    // Produces the days oldest first. For example, back = 29 is 29 days before today, and back = 0
    // is today.
    for (int back = THistorySummary::Days - 1; back >= 0; --back) {
        const std::time_t t = static_cast<std::time_t>(today);
        std::tm local{};
        localtime_r(&t, &local);
        // The day may go below 1, for example 5 - 29, and mktime carries that into the previous
        // month.
        local.tm_mday -= back;
        local.tm_hour = 12; // away from any clock change, then back to midnight
        local.tm_isdst = -1;
        s.DayStarts.push_back(HistoryBucketStart(THistoryBy::Day, std::mktime(&local)));
    }
    // Only a lower bound is given. Rows whose start is not one of DayStarts are then skipped
    // below.
    for (const THistoryRow& row : Store.Query({THistoryBy::Day, s.DayStarts.front(), {}, {}})) {
        const auto day = std::find(s.DayStarts.begin(), s.DayStarts.end(), row.Start);
        if (day == s.DayStarts.end())
            continue;
        // Query orders rows by number and then name, so each range's rows come together and a new
        // entry starts only when the pair changes.
        if (s.Ranges.empty() || s.Ranges.back().Range != row.Range || s.Ranges.back().Name != row.Name)
            s.Ranges.push_back({row.Range, row.Name, std::vector<std::int64_t>(THistorySummary::Days, 0)});
        s.Ranges.back().Bytes[std::size_t(day - s.DayStarts.begin())] += row.Bytes;
    }
    for (const auto& q : Quotas) {
        // Each range uses its own quota start day. Used then sums the bytes from that moment on.
        const std::int64_t month = QuotaMonthStart(Now, q.Quota.StartDay);
        s.Quotas.push_back({q.Range, q.Name, month, Store.Used(q.Range, q.Name, month), q.Quota.Bytes});
    }
    return s;
}
