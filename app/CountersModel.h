// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The counters as the window and the tooltip show them: the amounts that the
// history tick reads from the shared block once a period, the rates they
// make, and each range's rates over the last ten minutes. It knows no
// widgets and no clock: the tick hands it the period's real length, so tests
// drive it period by period.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One loaded range as the block holds it right after the roll-over.
struct TRangeReading {
    std::string Name;
    int64_t LastPeriodAmount = 0;
    int64_t TotalAmount = 0;
};

// One row of the window's table.
struct TRangeFigures {
    std::string Name;
    double Rate = 0;           // bytes per second over the last period
    int64_t PeriodAmount = 0;  // the last period's amount
    int64_t TotalAmount = 0;   // since the last clear
};

// What the tray is doing, for the window's state line.
struct TCaptureState {
    bool Monitoring = false;
    std::string Adapter;     // the adapter captured on
    std::string IdleReason;  // why the tray is idle when it did not stop on request
    bool HaveStats = false;  // libpcap's figures of the current or last capture
    uint32_t Received = 0;
    uint32_t Dropped = 0;
};

// One point of a range's chart: how long before the latest period's end, and
// the rate of the period that ended then.
struct TRatePoint {
    double SecondsAgo = 0;
    double Rate = 0;
};

class TCountersModel {
public:
    // The chart's span: at most this many periods, none that ended longer
    // than HistorySeconds before the latest one.
    static constexpr int HistoryPeriods = 600;
    static constexpr double HistorySeconds = 600.0;
    // How many ranges the tooltip lists.
    static constexpr int ToolTipRanges = 5;

    using TSeconds = std::chrono::duration<double>;
    using TWallTime = std::chrono::system_clock::time_point;

    TCountersModel() { ClearHistory(); }

    // Monitoring started with these ranges in the block: nothing measured
    // yet, the history starts afresh, totals count from `when`.
    void Started(std::span<const TRangeReading> ranges, TWallTime when);
    // One period closed after `length`: the block's amounts right after the
    // roll-over. Ranges other than the rows' (another ranges file) start the
    // rows and the history afresh.
    void Tick(std::span<const TRangeReading> ranges, TSeconds length);
    // The period and total amounts were cleared at `when`.
    void Cleared(TWallTime when);
    // Monitoring stopped: no period runs, so no rate.
    void Stopped();
    void SetState(TCaptureState state) { FState = std::move(state); }

    int RangeCount() const { return int(FRows.size()); }
    const TRangeFigures& Row(int index) const { return FRows[std::size_t(index)]; }
    const TCaptureState& State() const { return FState; }
    // The time of the last clear or Start; the epoch before either.
    TWallTime CountingSince() const { return FSince; }
    // Grows whenever the rows are replaced by other ranges, so that a view
    // knows to rebuild rather than update.
    uint64_t Generation() const { return FGeneration; }
    // Periods closed since the rows were last replaced.
    uint64_t Ticks() const { return FTicks; }

    // Range index's rates in the history, oldest first.
    std::vector<TRatePoint> History(int index) const;
    int HistorySize() const { return FRingSize; }
    // Up to `count` range indexes, highest rate first; equal rates in range
    // order.
    std::vector<int> Busiest(int count) const;
    // "Internet in  1.2 MiB/s"
    std::string RateLine(int index) const;

private:
    void Replace(std::span<const TRangeReading> ranges);
    bool SameRanges(std::span<const TRangeReading> ranges) const;
    void ClearHistory();

    std::vector<TRangeFigures> FRows;
    TCaptureState FState;
    TWallTime FSince{};
    uint64_t FGeneration = 0;
    uint64_t FTicks = 0;
    // The ring: HistoryPeriods slots of end times (seconds since the rows
    // began) and one rate per range each.
    double FClock = 0;
    std::vector<double> FRingTimes;
    std::vector<double> FRingRates;
    int FRingFirst = 0;
    int FRingSize = 0;
};

// The programs' byte text (platform/ByteText.h) up to GiB: "1023 B",
// "1.0 KiB", "1.2 MiB", "3.0 GiB", "1024.0 GiB". The window's columns and
// the tooltip keep to the units a link's rates and a session's amounts
// reach.
std::string FormatAmount(double bytes);
// The same with "/s".
std::string FormatRate(double bytesPerSecond);
// The window's state line: "Monitoring on eth0 - libpcap: received 12, dropped 0",
// "Idle - Start failed: That device is not up".
std::string StateLine(const TCaptureState& state);
