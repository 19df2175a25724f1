// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A copy of the shared counters block, taken the way every reader takes it:
// hold the block (a shared flock on its file) while it is mapped, take the
// lock only for the copy, let go of both before anything else is done.

#include "sharedmap/SharedMemoryMap.h"

#include <array>
#include <cstdint>
#include <string>

using TBlockBytes = std::array<std::uint8_t, TSharedMemoryMap::DefaultMapSize>;

struct TBlockCopy {
    enum class TState {
        Copied,    // Bytes holds the block
        NoBlock,   // no program holds a block of that name
        LockBusy,  // another program kept the lock through every attempt
        Unusable,  // the block or its lock file cannot be used; Problem says why
    };
    TState State = TState::NoBlock;
    TBlockBytes Bytes{};
    std::string Problem;
};

// Attaches to the block MapName for this one copy and lets go of it again,
// so that a tray that has ended shows as no block rather than as its last
// figures (the tray, its last holder, removes the file; a reader never does).
// A FIFO or anything else that is not a plain file of this user at the
// block's path is Unusable at once, never waited for. The lock is tried as
// the tray tries it, 11 times, each attempt waiting at most LockTimeoutMs.
TBlockCopy CopyBlock(const std::string& MapName, int LockTimeoutMs);
