// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

// Counts the allocations through the global operator new (and new[]) while
// fn runs. Linking this replaces operator new for the whole test program, so
// it goes into programs of their own.
long CountAllocations(const std::function<void()>& fn);

// Makes the Nth allocation through the global operator new from now on
// throw std::bad_alloc (1: the next one); 0: none.
void FailAllocation(long n);
