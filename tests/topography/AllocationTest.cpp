// SPDX-License-Identifier: GPL-3.0-or-later
// A hash index doubles in place; when the memory for that cannot be had, the
// index must be left as it was, every entry where it stood.

#include "topography/ObjectPool.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::uint64_t Key;
    std::uint64_t Value;  // 0: free slot
};

bool Used(const Entry& E) { return E.Value != 0; }

// Both cases fill the last slots, so that one run wraps to the first slot
// and the doubling sets it aside; the allocations that can fail are the room
// for that run and the larger array (the heap's, at this size).
TEST(LinearTableAllocation, AFailedDoublingLeavesTheTableAsItWas)
{
    int failures = 0;
    for (const long failing : {1L, 2L, 3L}) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        TLargeArray<Entry> table;
        const auto home = [&](std::uint64_t Key) { return std::size_t(~Key) & (table.size() - 1); };
        const auto put = [&](std::uint64_t Key) {
            std::size_t slot = home(Key % 4);
            while (Used(table[slot]))
                slot = (slot + 1) & (table.size() - 1);
            table[slot] = Entry{Key, Key + 1};
        };
        table.Grow(64);
        for (std::uint64_t key = 0; key < 32; ++key)
            put(key);
        const std::vector<Entry> before(table.begin(), table.end());

        FailAllocation(failing);
        bool doubled = true;
        try {
            DoubleLinearTable(table, [&](const Entry& E) { return home(E.Key % 4); }, Used);
        } catch (const std::bad_alloc&) {
            doubled = false;
        }
        FailAllocation(0);
        if (!doubled) {
            ++failures;
            ASSERT_EQ(table.size(), before.size());
            for (std::size_t i = 0; i < before.size(); ++i) {
                EXPECT_EQ(table[i].Key, before[i].Key) << "slot " << i;
                EXPECT_EQ(table[i].Value, before[i].Value) << "slot " << i;
            }
            DoubleLinearTable(table, [&](const Entry& E) { return home(E.Key % 4); }, Used);
        }
        ASSERT_EQ(table.size(), 128u);
        for (std::uint64_t key = 0; key < 32; ++key) {
            std::size_t slot = home(key % 4);
            while (Used(table[slot]) && table[slot].Key != key)
                slot = (slot + 1) & (table.size() - 1);
            EXPECT_EQ(table[slot].Value, key + 1) << "key " << key;
        }
    }
    EXPECT_EQ(failures, 2) << "the room for the wrapping run, then the array";
}

} // namespace
