// SPDX-License-Identifier: GPL-3.0-or-later
#include "exporter/BlockCopy.h"

#include <cstring>

// A missing block gives NoBlock with an empty Problem; the copy is reported as not up, like every
// state other than Copied.
TBlockCopy CopyBlock(const std::string& MapName, int LockTimeoutMs)
{
    TBlockCopy copy;
    TSharedMemoryMap map(MapName);
    try {
        map.SetLockTimeout(LockTimeoutMs);
        if (!map.OpenExisting()) {
            copy.State = TBlockCopy::TState::NoBlock;
            return copy;
        }
        if (!LockWithRetry(map)) {
            // Refused means the lock file itself cannot be used, and its reason is passed on; any
            // other failure is read as the lock held elsewhere through every attempt.
            if (map.LastLockFailure() == TLockFailure::Refused) {
                copy.State = TBlockCopy::TState::Unusable;
                copy.Problem = "cannot use the lock file " + map.LockPath() + ": " + map.LockFailureReason();
            } else {
                copy.State = TBlockCopy::TState::LockBusy;
                copy.Problem = "cannot take the lock " + map.LockPath() + ": another program holds it";
            }
            return copy;
        }
        std::memcpy(copy.Bytes.data(), map.Memory(), copy.Bytes.size());
        map.Unlock();
        copy.State = TBlockCopy::TState::Copied;
    } catch (const Exception& e) {
        copy.State = TBlockCopy::TState::Unusable;
        copy.Problem = map.MapPath() + ": " + e.Message();
    }
    return copy;
}
