#include "sharedmap/TrafficCounting.h"

#include "ranges/MatchedRanges.h"

#include <cstdint>

namespace {

// Releases the lock when the cycle ends, also by an exception.
struct TUnlock {
    TSharedMemoryMap& Map;
    ~TUnlock() { Map.Unlock(); }
};

} // namespace

bool CountTraffic(TVarnoTraySharedMemoryMap& Map, std::string_view MatchedRanges, int DataAmount,
                  const TOnRangeCounted& OnCounted)
{
    if (!LockWithRetry(Map, CountLockAttempts, CountLockSleepMs))
        return false;
    TUnlock unlock{Map};
    ForEachMatchedRange(MatchedRanges, [&](int number) {
        if (Map.AddAmount(number - 1, std::int64_t(DataAmount)) && OnCounted)
            OnCounted(number, DataAmount);
    });
    Map.IncrementChangeCount();
    return true;
}
