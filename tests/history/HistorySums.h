// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a history file holds per range name, read as another program would;
// empty when it cannot be read.

#include "history/HistoryStore.h"

#include <cstdint>
#include <map>
#include <string>

inline std::map<std::string, std::int64_t> HistorySums(const std::string& Path)
{
    std::map<std::string, std::int64_t> sums;
    try {
        THistoryStore reader(Path, THistoryStore::TMode::ReadOnly);
        for (const auto& row : reader.Query({THistoryBy::Month, {}, {}, {}}))
            sums[row.Name] += row.Bytes;
    } catch (const EHistoryError&) {
    }
    return sums;
}
