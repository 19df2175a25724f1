// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the counters window's History tab shows: each range's daily totals
// of the last days, and the use of each range with a quota in its current
// quota month.

#include "history/HistoryRecorder.h"
#include "history/HistoryStore.h"

#include <cstdint>
#include <string>
#include <vector>

struct THistorySummary {
    static constexpr int Days = 30;
    std::vector<std::int64_t> DayStarts; // local midnights, oldest first
    struct TRange {
        int Range = 0;
        std::string Name;
        std::vector<std::int64_t> Bytes; // one per day of DayStarts
    };
    std::vector<TRange> Ranges; // by number, then name
    struct TQuotaUse {
        int Range = 0;
        std::string Name;
        std::int64_t MonthStart = 0;
        std::int64_t Used = 0;
        std::int64_t Quota = 0;
    };
    std::vector<TQuotaUse> Quotas;
};

// The summary as of Now: the last Days local days, today included.
THistorySummary SummarizeHistory(const THistoryStore& Store, std::int64_t Now,
                                 const std::vector<THistoryRecorder::TRangeQuota>& Quotas);
