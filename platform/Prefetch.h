// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Asking memory ahead for what will be read soon.
//
// To the compiler a prefetch has no effect, and so has a function that does
// nothing else: GCC drops every call to such a function without a word, and
// the memory is never asked for. The empty volatile asm is an effect that it
// must keep, here and in every function this is inlined into, so that a
// helper built on PrefetchLine keeps its calls.

#include <cstddef>

// Asks for the cache line that holds Address; reading it is left to others.
inline void PrefetchLine(const void* Address)
{
    asm volatile("");
    __builtin_prefetch(Address);
}

// Asks for the Bytes from Address, a cache line (64 bytes) at a time.
inline void PrefetchBytes(const void* Address, std::size_t Bytes)
{
    const char* bytes = static_cast<const char*>(Address);
    for (std::size_t line = 0; line < Bytes; line += 64)
        PrefetchLine(bytes + line);
}

// Asks for every cache line of the object.
template <class T>
void PrefetchObject(const T* Object)
{
    PrefetchBytes(Object, sizeof(T));
}
