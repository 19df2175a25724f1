// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CountersModel.h"

#include "platform/ByteText.h"

#include <algorithm>
#include <cmath>
#include <numeric>

// Rebuilds the rows from the readings with no rate and no period amount yet, but with the block's
// totals. It raises the generation so that views rebuild, and clears the ring, sized for the new
// row count.
void TCountersModel::Replace(std::span<const TRangeReading> ranges)
{
    FRows.clear();
    for (const auto& r : ranges)
        FRows.push_back({r.Name, 0.0, 0, r.TotalAmount});
    ++FGeneration;
    FTicks = 0;
    ClearHistory();
}

bool TCountersModel::SameRanges(std::span<const TRangeReading> ranges) const
{
    // Compares names and counts only; amounts change every tick. The four-iterator form fails on a
    // length mismatch, so a range added or removed also counts as different ranges.
    return std::equal(ranges.begin(), ranges.end(), FRows.begin(), FRows.end(),
                      [](const TRangeReading& r, const TRangeFigures& f) { return r.Name == f.Name; });
}

void TCountersModel::ClearHistory()
{
    FClock = 0;
    FRingTimes.assign(HistoryPeriods, 0.0);
    // Slot-major layout: the rate of row i in slot s is at s * rows + i.
    FRingRates.assign(std::size_t(HistoryPeriods) * FRows.size(), 0.0);
    FRingFirst = 0;
    FRingSize = 0;
}

void TCountersModel::Started(std::span<const TRangeReading> ranges, TWallTime when)
{
    Replace(ranges);
    FSince = when;
}

void TCountersModel::Tick(std::span<const TRangeReading> ranges, TSeconds length)
{
    if (!SameRanges(ranges))
        Replace(ranges);
    const double seconds = length.count();
    const std::size_t count = FRows.size();
    // The newest slot: the one after the last, or the oldest when full.
    const int slot = (FRingFirst + FRingSize) % HistoryPeriods;
    // When the ring is full, the new slot is the oldest one, so the start moves one on. For
    // example, with a start of 5 and 600 held, the slot is 605 % 600 = 5 and the start becomes 6.
    if (FRingSize == HistoryPeriods)
        FRingFirst = (FRingFirst + 1) % HistoryPeriods;
    else
        ++FRingSize;
    // The clock only grows. A zero or negative length adds nothing and gives every row a rate of
    // 0.
    FClock += seconds > 0 ? seconds : 0;
    FRingTimes[std::size_t(slot)] = FClock;
    for (std::size_t i = 0; i < count; ++i) {
        TRangeFigures& row = FRows[i];
        row.PeriodAmount = ranges[i].LastPeriodAmount;
        row.TotalAmount = ranges[i].TotalAmount;
        // For example, 1500 bytes over 0.5 s gives 3000 B/s.
        row.Rate = seconds > 0 ? double(row.PeriodAmount) / seconds : 0.0;
        FRingRates[std::size_t(slot) * count + i] = row.Rate;
    }
    // Drops the periods that ended more than HistorySeconds before the newest. The newest is 0 s
    // old and always stays, so after a tick the ring holds at least one entry.
    while (FRingSize > 0 && FClock - FRingTimes[std::size_t(FRingFirst)] > HistorySeconds) {
        FRingFirst = (FRingFirst + 1) % HistoryPeriods;
        --FRingSize;
    }
    ++FTicks;
}

void TCountersModel::Cleared(TWallTime when)
{
    // Only the totals and the start time change; rates, period amounts and the chart history stay.
    for (auto& row : FRows)
        row.TotalAmount = 0;
    FSince = when;
}

void TCountersModel::Stopped()
{
    // Totals and the ring are kept, so the table and the chart still show the last capture.
    for (auto& row : FRows) {
        row.Rate = 0;
        row.PeriodAmount = 0;
    }
}

std::vector<TRatePoint> TCountersModel::History(int index) const
{
    std::vector<TRatePoint> points;
    if (index < 0 || index >= RangeCount())
        return points;
    points.reserve(std::size_t(FRingSize));
    for (int k = 0; k < FRingSize; ++k) {
        const std::size_t slot = std::size_t((FRingFirst + k) % HistoryPeriods);
        // Age is measured from the newest period's end. Ends at 10, 11 and 12 give 2, 1 and 0
        // seconds ago.
        points.push_back({FClock - FRingTimes[slot], FRingRates[slot * FRows.size() + std::size_t(index)]});
    }
    return points;
}

std::vector<int> TCountersModel::Busiest(int count) const
{
    std::vector<int> order(FRows.size());
    std::iota(order.begin(), order.end(), 0);
    // Clamps the count to between 0 and the number of rows.
    const std::size_t n = std::min(order.size(), std::size_t(std::max(count, 0)));
    // Only the first n entries are sorted. Ties go to the lower index, so rates 5, 9, 5 with count
    // 2 give [1, 0].
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(n), order.end(), [this](int a, int b) {
        const double ra = FRows[std::size_t(a)].Rate, rb = FRows[std::size_t(b)].Rate;
        return ra != rb ? ra > rb : a < b;
    });
    order.resize(n);
    return order;
}

std::string TCountersModel::RateLine(int index) const
{
    const TRangeFigures& row = Row(index);
    return row.Name + "  " + FormatRate(row.Rate);
}

std::string FormatAmount(double bytes) { return ByteText(bytes, TByteUnit::GiB); }

std::string FormatRate(double bytesPerSecond) { return FormatAmount(bytesPerSecond) + "/s"; }

std::string StateLine(const TCaptureState& state)
{
    std::string line;
    if (state.Monitoring) {
        line = "Monitoring on " + (state.Adapter.empty() ? std::string("?") : state.Adapter);
    } else {
        line = "Idle";
        if (!state.IdleReason.empty()) {
            // A report of several lines reads as one.
            std::string reason = state.IdleReason;
            // The search resumes at the replaced spot, which now holds ';' and not a newline.
            // "A\nB" becomes "A; B".
            for (std::size_t at = reason.find('\n'); at != std::string::npos; at = reason.find('\n', at))
                reason.replace(at, 1, "; ");
            line += " - " + reason;
        }
    }
    // When idle, the figures are labelled as the last capture's, since Stopped keeps them.
    if (state.HaveStats)
        line += std::string(state.Monitoring ? " - libpcap: " : " - last capture, libpcap: ") + "received "
                + std::to_string(state.Received) + ", dropped " + std::to_string(state.Dropped);
    return line;
}
