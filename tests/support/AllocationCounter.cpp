// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Allocations are tallied only while CountAllocations runs its function; relaxed order is enough
// for a plain tally.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// Countdown to a forced failure: fetch_sub returns the old value, so with FailAllocation(2) the
// next call goes 2→1 and succeeds, the one after goes 1→0 and throws, and later calls see 0 and
// pass.
std::atomic<long> g_failIn{0};
} // namespace

void* operator new(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (g_failIn.load(std::memory_order_relaxed) > 0 && g_failIn.fetch_sub(1) == 1)
        throw std::bad_alloc();
    // A request of zero bytes asks malloc for one, so a usable non-null pointer comes back.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array forms too: a sanitizer's runtime brings its own, which would not
// pass through the counter.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

long CountAllocations(const std::function<void()>& fn)
{
    g_allocations = 0;
    g_counting = true;
    fn();
    g_counting = false;
    // exchange reads the tally and clears it in one step.
    return g_allocations.exchange(0);
}

void FailAllocation(long n) { g_failIn = n; }
