// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CountersFeed.h"

#include "app/CountersModel.h"
#include "app/CountersWindow.h"
#include "history/HistoryRecorder.h"
#include "history/HistorySummary.h"
#include "platform/Printable.h"
#include "sharedmap/SharedMemoryMap.h"

#include <vector>

namespace {

// Copies the first Loaded records in block order, so reading i is record i and matches row i of
// the model. Each name passes through PrintableText before the window or the tooltip shows it.
std::vector<TRangeReading> Readings(const TVarnoTraySharedMemoryMap& Map, int Loaded)
{
    std::vector<TRangeReading> ranges;
    ranges.reserve(std::size_t(Loaded));
    for (int i = 0; i < Loaded; ++i) {
        TRangeRecord r = Map.Record(i);
        ranges.push_back({PrintableText(r.Name), r.LastPeriodAmount, r.TotalAmount});
    }
    return ranges;
}

} // namespace

// The model is made here and lives as long as the feed. The window, made later in ShowWindow,
// holds a reference to it; FModel is declared before FWindow, so the window is destroyed first.
TCountersFeed::TCountersFeed(THistoryRecorder& History, std::function<std::int64_t()> Clock)
    : FHistory(History), FClock(std::move(Clock)), FModel(std::make_unique<TCountersModel>())
{
}

// Defaulted here, where TCountersModel and TfVarnoCounters are complete types, because the
// unique_ptr members must be able to delete them.
TCountersFeed::~TCountersFeed() = default;

void TCountersFeed::Started(const TVarnoTraySharedMemoryMap* Map, int Loaded, const std::string& Adapter)
{
    // No lock: only the tray writes the block, and Start's writes are done.
    // Waiting here for a reader that holds the lock would only delay the
    // start.
    const std::vector<TRangeReading> ranges =
        Map && Map->Opened() ? Readings(*Map, Loaded) : std::vector<TRangeReading>();
    // The first Tick then measures its period from Start.
    FPeriodStart = std::chrono::steady_clock::now();
    FModel->Started(ranges, std::chrono::system_clock::now());
    TCaptureState state;
    state.Monitoring = true;
    state.Adapter = Adapter;
    // A fresh state replaces the whole previous one, so the last capture's figures and idle reason
    // are dropped.
    FModel->SetState(state);
}

void TCountersFeed::Tick(const TVarnoTraySharedMemoryMap& Map, int Loaded)
{
    const auto now = std::chrono::steady_clock::now();
    // The steady clock makes the period length immune to changes of the wall clock. A tick 1.02 s
    // after the last one hands the model 1.02 s, and its rates are divided by that.
    FModel->Tick(Readings(Map, Loaded), now - FPeriodStart);
    FPeriodStart = now;
}

void TCountersFeed::Cleared() { FModel->Cleared(std::chrono::system_clock::now()); }

void TCountersFeed::Stopped()
{
    // Stopped zeroes the rates but keeps the totals. The state keeps the adapter and the
    // statistics, so the line can still report the last capture.
    FModel->Stopped();
    TCaptureState state = FModel->State();
    state.Monitoring = false;
    // The reason is cleared here, so a caller that stopped on failure must call SetIdleReason
    // after Stopped, not before.
    state.IdleReason.clear();
    FModel->SetState(state);
}

void TCountersFeed::SetCaptureStats(std::uint32_t Received, std::uint32_t Dropped)
{
    // Read, change, write back: the other state fields keep their values.
    TCaptureState state = FModel->State();
    state.HaveStats = true;
    state.Received = Received;
    state.Dropped = Dropped;
    FModel->SetState(state);
}

void TCountersFeed::SetIdleReason(const std::string& Reason)
{
    TCaptureState state = FModel->State();
    state.IdleReason = Reason;
    FModel->SetState(state);
}

void TCountersFeed::Changed()
{
    // A hidden window is not redrawn; its showEvent refreshes it when it appears.
    if (FWindow && FWindow->isVisible())
        FWindow->Refresh();
}

void TCountersFeed::ShowWindow(const std::function<void()>& OnExit)
{
    // The window is made once, so only the first call's OnExit is kept.
    if (!FWindow) {
        FWindow = std::make_unique<TfVarnoCounters>(*FModel);
        FWindow->OnExit = OnExit;
        FWindow->OnHistoryWanted = [this] { RefreshHistory(); };
    }
    FWindow->show();
    FWindow->raise();
    FWindow->activateWindow();
}

void TCountersFeed::ToggleWindow(const std::function<void()>& OnExit)
{
    if (!FWindow)
        ShowWindow(OnExit);
    else
        FWindow->Toggle();
}

void TCountersFeed::RefreshHistory(bool IfDue)
{
    if (!FWindow || !FWindow->HistoryShown())
        return;
    // The interval is the recorder's flush interval, so a due refresh finds newly flushed days.
    if (IfDue && FClock() - FHistoryShown < THistoryRecorder::FlushSeconds)
        return;
    // The time is stored before the flush and the read. A failed read still counts as a refresh,
    // and IfDue waits a full interval before trying again.
    FHistoryShown = FClock();
    // What waits in memory belongs in the bars too.
    FHistory.Flush();
    // Without a store there is nothing to summarise, and the tab keeps what it showed.
    THistoryStore* store = FHistory.Store();
    if (!store)
        return;
    try {
        // The summary is taken at the same instant that the refresh was stamped with.
        FWindow->ShowHistory(SummarizeHistory(*store, FHistoryShown, FHistory.Quotas()));
    } catch (const EHistoryError&) {
        // The writes tell the fault; the tab keeps what it showed.
    }
}
