// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A chain of memory blocks that can be freed all at once. Nothing adds a
// block: the traffic component keeps one empty chain, which its published
// interface names, and clears it at every Start.

#include <cstdint>

struct TSnoopMemoryBlock {
    TSnoopMemoryBlock* Next = nullptr;
};

class TSnoopMemory {
public:
    TSnoopMemory() = default;
    ~TSnoopMemory();

    TSnoopMemory(const TSnoopMemory&) = delete;
    TSnoopMemory& operator=(const TSnoopMemory&) = delete;

    // Frees every block of the chain.
    void Clear();

    // Head of the chain; the blocks belong to this object.
    TSnoopMemoryBlock* FirstBlock = nullptr;
    std::int32_t BlockCount = 0;
};
