// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryRecorder.h"

#include <utility>
#include <vector>

// FLastAttempt starts at construction, so the first Tick waits a full FlushSeconds. FLastRollUp
// starts at 0, so the first flush that has a store open also rolls up.
THistoryRecorder::THistoryRecorder(std::string Path, TClock Clock, TFaultReport OnFault)
    : FPath(std::move(Path)), FClock(std::move(Clock)), FOnFault(std::move(OnFault)), FLastAttempt(FClock())
{
}

THistoryRecorder::~THistoryRecorder() = default;

void THistoryRecorder::Add(int Range, const std::string& Name, std::int64_t Time, std::int64_t Bytes)
{
    // Zero amounts are dropped so they add no pending entries. Amounts with the same minute, range
    // and name are summed into one entry.
    if (Bytes != 0)
        FPending[{HistoryBucketStart(THistoryBy::Minute, Time), Range, Name}] += Bytes;
}

void THistoryRecorder::SetQuotas(std::vector<TRangeQuota> Quotas, TQuotaReport OnMark)
{
    FQuotas = std::move(Quotas);
    FOnQuotaMark = std::move(OnMark);
    // Makes the next Flush check the quotas even when nothing is pending.
    FQuotasChanged = true;
}

THistoryStore* THistoryRecorder::Store()
{
    try {
        // A store whose file is no longer at the path is dropped and opened afresh.
        if (FStore && !FStore->StillAtPath())
            FStore.reset();
        if (!FStore)
            FStore = std::make_unique<THistoryStore>(FPath, THistoryStore::TMode::ReadWrite);
    } catch (const EHistoryError&) {
        // Told by the next write, which meets the same fault.
    }
    return FStore.get();
}

void THistoryRecorder::Tick()
{
    if (FClock() - FLastAttempt >= FlushSeconds)
        Flush();
}

bool THistoryRecorder::Flush()
{
    const std::int64_t now = FClock();
    FLastAttempt = now;
    const bool rollUpDue = now - FLastRollUp >= RollUpSeconds;
    // Touches no file when nothing is pending, the quotas are unchanged, and no roll-up is due for
    // an already open store.
    if (FPending.empty() && !(FStore && rollUpDue) && !FQuotasChanged)
        return true;
    try {
        if (FStore && !FStore->StillAtPath())
            FStore.reset();
        if (!FStore)
            FStore = std::make_unique<THistoryStore>(FPath, THistoryStore::TMode::ReadWrite);
        std::vector<THistoryAmount> amounts;
        amounts.reserve(FPending.size());
        for (const auto& [key, bytes] : FPending)
            amounts.push_back({std::get<1>(key), std::get<2>(key), std::get<0>(key), bytes});
        if (!amounts.empty())
            FStore->Record(amounts);
        // Cleared only after Record succeeds; if Record throws, the amounts stay for the next
        // attempt.
        FPending.clear();
        if (rollUpDue) {
            FStore->RollUp(now);
            FLastRollUp = now;
        }
        FQuotasChanged = false;
        for (const TRangeQuota& q : FQuotas) {
            const std::int64_t month = QuotaMonthStart(now, q.Quota.StartDay);
            const std::int64_t used = FStore->Used(q.Range, q.Name, month);
            for (int mark : QuotaMarksReached(used, q.Quota.Bytes))
                if (FStore->MarkOnce(q.Range, q.Name, month, mark) && FOnQuotaMark)
                    FOnQuotaMark(q, mark, used);
        }
        FFaulty = false;
        return true;
    } catch (const EHistoryError& e) {
        // Open afresh next time: the file may have been replaced or the
        // disk emptied meanwhile.
        FStore.reset();
        const bool first = !FFaulty;
        // Set before reporting: the report may run the event loop, and a
        // tick within it must not report again.
        FFaulty = true;
        if (first && FOnFault)
            FOnFault(e.Message() + ". Counting goes on; the history is kept in memory until the file can be written.");
        // A fault after Record has succeeded still returns true, since the pending amounts were
        // already cleared.
        return FPending.empty();
    }
}
