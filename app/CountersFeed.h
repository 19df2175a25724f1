// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the window "Varno Counters" shows, fed by the data module: the
// block's amounts once a period, the state of the capture, and the daily
// totals of the history tab. The window is made when first shown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TCountersModel;
class THistoryRecorder;
class TfVarnoCounters;
class TVarnoTraySharedMemoryMap;
struct TCaptureState;

class TCountersFeed {
public:
    // History: what the history tab shows; Clock: its wall clock, Unix seconds.
    TCountersFeed(THistoryRecorder& History, std::function<std::int64_t()> Clock);
    ~TCountersFeed();

    const TCountersModel& Model() const { return *FModel; }
    TfVarnoCounters* Window() const { return FWindow.get(); }

    // Monitoring started on Adapter with the first Loaded records of Map
    // (none when Map is null or closed) as the block holds them now.
    void Started(const TVarnoTraySharedMemoryMap* Map, int Loaded, const std::string& Adapter);
    // One period closed: the first Loaded records as the roll-over left
    // them, read under the caller's lock, as other readers see them.
    void Tick(const TVarnoTraySharedMemoryMap& Map, int Loaded);
    // The period and total amounts were cleared now.
    void Cleared();
    // Monitoring stopped: the state line says idle and keeps the last
    // capture's figures.
    void Stopped();
    // libpcap's figures of the current or last capture.
    void SetCaptureStats(std::uint32_t Received, std::uint32_t Dropped);
    // Why the tray is idle when it did not stop on request.
    void SetIdleReason(const std::string& Reason);
    // A visible window shows the model as it is now.
    void Changed();

    // Shows the window, made the first time; its Exit button runs OnExit.
    void ShowWindow(const std::function<void()>& OnExit);
    // Shows a window that is not there, else hides or raises it.
    void ToggleWindow(const std::function<void()>& OnExit);
    // The history tab, when it is in front: now, or (IfDue) when it was last
    // refreshed at least the history's flush interval ago.
    void RefreshHistory(bool IfDue = false);

private:
    THistoryRecorder& FHistory;
    std::function<std::int64_t()> FClock;
    std::unique_ptr<TCountersModel> FModel;
    std::unique_ptr<TfVarnoCounters> FWindow;
    std::int64_t FHistoryShown = 0;
    // When the current period began: the last roll-over, or Start.
    std::chrono::steady_clock::time_point FPeriodStart;
};
