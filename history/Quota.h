// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Monthly quotas of ranges: the sizes as the ranges file writes them, the
// quota month, and which of the 80 % and 100 % marks a month's use has
// passed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TQuota {
    std::int64_t Bytes = 0;
    int StartDay = 1; // 1 to 28: the day of the month a quota month begins
};

// "500 MB", "50 GiB", "1.5 TB", "1000000" (bytes): units in either letter
// case, powers of 1000 (kB, MB, GB, TB) or of 1024 (KiB, MiB, GiB, TiB),
// blanks between number and unit. Nothing, and Problem says why, for a text
// that is not a size greater than 0.
std::optional<std::int64_t> ParseQuotaSize(const std::string& Text, std::string* Problem = nullptr);

// "Quota Start Day": 1 to 28, 1 when empty.
std::optional<int> ParseQuotaStartDay(const std::string& Text, std::string* Problem = nullptr);

// The local midnight that begins the quota month holding Time.
std::int64_t QuotaMonthStart(std::int64_t Time, int StartDay);

// The marks, in percent of the quota, that each raise one notification.
inline constexpr int QuotaMarks[] = {80, 100};

// The marks that Used has reached of Quota, lowest first.
std::vector<int> QuotaMarksReached(std::int64_t Used, std::int64_t Quota);
