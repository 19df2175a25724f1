// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The monthly quotas of the ranges, as the tray reads them from the ranges
// file, and each one's use in its current quota month, as the history has
// it: the two figures the tray's 80 % and 100 % notices compare.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TQuotaFigures {
    int Range = 0;       // 1-based range number
    std::string Name;    // the display name
    std::int64_t Quota = 0;
    int StartDay = 1;
    // Bytes counted since the quota month began; nothing when the history
    // cannot be read.
    std::optional<std::int64_t> Used;
};

// The ranges of RangesFile with a quota that can be read, as the tray loads
// them (settings/RangesLoader.h), with their use since the start of the quota month that holds
// Now, read from HistoryFile opened read-only. A ranges file that is missing
// or cannot be read gives no quotas; a history that is missing or cannot be
// read leaves Used empty. Never creates or writes a file.
std::vector<TQuotaFigures> ReadQuotaFigures(const std::string& RangesFile, const std::string& HistoryFile,
                                            std::int64_t Now);
