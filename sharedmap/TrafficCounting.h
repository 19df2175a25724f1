#pragma once
// Counting one matched packet into the shared counters block. The tray runs
// this for every traffic update, and the live benchmark's counter runs the
// same code, so that what it measures is the tray's counting.

#include "sharedmap/SharedMemoryMap.h"

#include <functional>
#include <string_view>

// Told of a range whose record grew, and by how much.
using TOnRangeCounted = std::function<void(int RangeNumber, int DataAmount)>;

// How the counting takes the block's lock: a packet waits at most this many
// attempts, this far apart, while another program holds the lock.
constexpr int CountLockAttempts = 11;
constexpr int CountLockSleepMs = 10;

// One counting cycle: takes the lock with LockWithRetry; without it the
// packet is not counted, nothing is reported and false comes back. With it,
// the period and total amounts of every range in MatchedRanges (see
// ForEachMatchedRange) grow by DataAmount, sign-extended; a number with no
// record in the block writes nothing. Then the change count grows by one,
// however many ranges matched, and the lock is released.
//
// An item that is not a decimal number raises EConvertError: the lock is
// released, the amounts added for the items before it stay, and the change
// count does not grow.
//
// OnCounted, when assigned, hears of every record that grew.
bool CountTraffic(TVarnoTraySharedMemoryMap& Map, std::string_view MatchedRanges, int DataAmount,
                  const TOnRangeCounted& OnCounted = {});
