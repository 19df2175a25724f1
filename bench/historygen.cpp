// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a year of history for 20 busy ranges into a new history file, as the
// tray would have left it after a year of monitoring: hourly amounts rolled
// up, the last days in minutes. The benchmark then times varno-history on it.
//
//   varno-historygen FILE [RANGES] [DAYS]

#include "history/HistoryStore.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: varno-historygen FILE [RANGES] [DAYS]\n");
        return 2;
    }
    const int ranges = argc > 2 ? std::atoi(argv[2]) : 20;
    const int days = argc > 3 ? std::atoi(argv[3]) : 365;
    if (ranges < 1 || days < 1) {
        std::fprintf(stderr, "varno-historygen: RANGES and DAYS must be positive\n");
        return 2;
    }
    try {
        THistoryStore store(argv[1], THistoryStore::TMode::ReadWrite);
        const std::int64_t now = std::time(nullptr) / 86400 * 86400;
        const std::int64_t start = now - std::int64_t(days) * 86400;
        for (std::int64_t day = start; day < now; day += 86400) {
            const bool recent = now - day <= THistoryStore::MinuteDays * 86400;
            std::vector<THistoryAmount> amounts;
            for (std::int64_t t = day; t < day + 86400; t += recent ? 60 : 3600)
                for (int r = 1; r <= ranges; ++r)
                    amounts.push_back({r, "Range " + std::to_string(r), t, 1500 + r});
            store.Record(amounts);
            if ((day - start) % (30 * 86400) == 0)
                store.RollUp(day);
        }
        store.RollUp(now);
    } catch (const Exception& e) {
        std::fprintf(stderr, "varno-historygen: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
