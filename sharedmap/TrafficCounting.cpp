// SPDX-License-Identifier: GPL-3.0-or-later
#include "sharedmap/TrafficCounting.h"

#include <cstdint>

// Counts one packet into the shared block under its lock. The constructor takes the lock with
// retries and remembers whether it got it. Add and Complete write only when it did, and the
// destructor releases the lock only then.
TCountingCycle::TCountingCycle(TVarnoTraySharedMemoryMap& Map, const TOnRangeCounted* OnCounted)
    : FMap(Map), FOnCounted(OnCounted), FLocked(LockWithRetry(Map, CountLockAttempts, CountLockSleepMs))
{
}

TCountingCycle::~TCountingCycle()
{
    if (FLocked)
        FMap.Unlock();
}

void TCountingCycle::Add(int RangeNumber, int DataAmount)
{
    // A number below 1 names no range; the least int has no record before it.
    if (RangeNumber < 1 || !FLocked)
        return;
    // Range numbers start at 1 and records at 0, so range 3 writes record 2. The callback hears
    // only of writes that AddAmount reports.
    if (FMap.AddAmount(RangeNumber - 1, std::int64_t(DataAmount)) && FOnCounted && *FOnCounted)
        (*FOnCounted)(RangeNumber, DataAmount);
}

void TCountingCycle::Complete()
{
    if (FLocked)
        FMap.IncrementChangeCount();
}

bool CountTraffic(TVarnoTraySharedMemoryMap& Map, std::span<const int> RangeNumbers, int DataAmount,
                  const TOnRangeCounted& OnCounted)
{
    // The cycle's destructor releases the lock on every exit, whether an early false return or an
    // exception from the callback.
    TCountingCycle cycle(Map, &OnCounted);
    if (!cycle.Locked())
        return false;
    for (const int number : RangeNumbers)
        cycle.Add(number, DataAmount);
    cycle.Complete();
    return true;
}
