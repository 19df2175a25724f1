// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Counting one matched packet into the shared counters block. The tray runs
// this for every traffic update, and the live benchmark's counter runs the
// same code, so that what it measures is the tray's counting.

#include "sharedmap/SharedMemoryMap.h"

#include <functional>
#include <span>

// Told of a range whose record grew, and by how much.
using TOnRangeCounted = std::function<void(int RangeNumber, int DataAmount)>;

// How the counting takes the block's lock: a packet waits at most this many
// attempts, this far apart, while another program holds the lock.
constexpr int CountLockAttempts = 11;
constexpr int CountLockSleepMs = 10;

// One counting cycle, for callers that learn the range numbers one at a
// time. It takes the lock with LockWithRetry; Locked() says whether it got
// it. Add counts into a range's record, Complete ends the batch with one
// change; the lock is released when the cycle ends. A cycle that ends
// without Complete (an error in between) keeps what it added but counts no
// change. OnCounted, when given, hears of every record that grew; it must
// outlive the cycle.
class TCountingCycle {
public:
    explicit TCountingCycle(TVarnoTraySharedMemoryMap& Map, const TOnRangeCounted* OnCounted = nullptr);
    ~TCountingCycle();
    TCountingCycle(const TCountingCycle&) = delete;
    TCountingCycle& operator=(const TCountingCycle&) = delete;

    bool Locked() const { return FLocked; }
    // The period and total amounts of range RangeNumber's record grow by
    // DataAmount, sign-extended; a number with no record in the block writes
    // nothing. Only while Locked().
    void Add(int RangeNumber, int DataAmount);
    // The change count grows by one, however many ranges were added.
    void Complete();

private:
    TVarnoTraySharedMemoryMap& FMap;
    const TOnRangeCounted* FOnCounted;
    bool FLocked;
};

// One counting cycle over the ranges a packet matched: without the lock the
// packet is not counted, nothing is reported and false comes back. With it,
// every range of RangeNumbers grows by DataAmount (see Add), the change
// count grows by one and the lock is released. OnCounted, when assigned,
// hears of every record that grew.
bool CountTraffic(TVarnoTraySharedMemoryMap& Map, std::span<const int> RangeNumbers, int DataAmount,
                  const TOnRangeCounted& OnCounted = {});
