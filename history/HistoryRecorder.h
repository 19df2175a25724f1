// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the tray keeps of its closed periods until the history file has it.
//
// Add holds amounts in memory, summed by minute; Tick writes them in one
// transaction once FlushSeconds have passed since the last attempt, and
// Flush writes them at once (Stop, Clear All Counts, OK, Exit). When the
// file cannot be used the amounts stay in memory, OnFault hears of it once,
// and the next attempt tries again; nothing is lost while the program runs.

#include "history/HistoryStore.h"
#include "history/Quota.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class THistoryRecorder {
public:
    using TClock = std::function<std::int64_t()>; // Unix seconds
    using TFaultReport = std::function<void(const std::string&)>;
    struct TRangeQuota {
        int Range = 0;
        std::string Name;
        TQuota Quota;
    };
    // A range's use in its quota month reached Mark percent of Quota.
    using TQuotaReport = std::function<void(const TRangeQuota& Quota, int Mark, std::int64_t Used)>;

    static constexpr std::int64_t FlushSeconds = 10;
    static constexpr std::int64_t RollUpSeconds = 60 * 60;

    THistoryRecorder(std::string Path, TClock Clock, TFaultReport OnFault);
    ~THistoryRecorder();

    // One range's bytes, counted at Time.
    void Add(int Range, const std::string& Name, std::int64_t Time, std::int64_t Bytes);
    // Writes when FlushSeconds have passed since the last attempt.
    void Tick();
    // Writes now; true when nothing is left in memory.
    bool Flush();

    // The ranges with a quota, checked after every write; each mark is told
    // once per quota month, also across runs (the file keeps which were).
    void SetQuotas(std::vector<TRangeQuota> Quotas, TQuotaReport OnMark);

    const std::vector<TRangeQuota>& Quotas() const { return FQuotas; }
    // The store, opened when it is not; null when it cannot be.
    THistoryStore* Store();

    bool Faulty() const { return FFaulty; }
    // How many minute amounts wait in memory.
    size_t Pending() const { return FPending.size(); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    TClock FClock;
    TFaultReport FOnFault;
    std::unique_ptr<THistoryStore> FStore;
    // (minute, range, name) -> bytes
    std::map<std::tuple<std::int64_t, int, std::string>, std::int64_t> FPending;
    std::int64_t FLastAttempt;
    std::int64_t FLastRollUp = 0;
    bool FFaulty = false;
    std::vector<TRangeQuota> FQuotas;
    TQuotaReport FOnQuotaMark;
    bool FQuotasChanged = false;
};
