// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Storage for many objects of one size: a million hosts and as many host pairs
// come and go in a busy capture. Objects are carved from large blocks, kept on
// a free list when deleted, and never handed back to the system. The blocks
// after a pool's first ask for huge pages, so a large picture costs few page
// faults, while a small one takes only the ordinary pages it uses; objects
// carry no allocator header.
//
// Under AddressSanitizer objects come from the ordinary heap, so that the
// sanitizer keeps watching them.

#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Pools and large arrays take whole huge pages, mapped at a huge page's
// boundary; under AddressSanitizer they come from the ordinary heap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool PoolsUseHugeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool PoolsUseHugeBlocks = false;
#else
inline constexpr bool PoolsUseHugeBlocks = true;
#endif
#else
inline constexpr bool PoolsUseHugeBlocks = true;
#endif

// The size of a pool's block and of a huge page.
inline constexpr std::size_t HugePageSize = std::size_t(2) << 20;

class TObjectPool {
public:
    explicit TObjectPool(std::size_t ObjectSize);

    TObjectPool(const TObjectPool&) = delete;
    TObjectPool& operator=(const TObjectPool&) = delete;

    std::size_t ObjectSize() const { return FObjectSize; }

    // Room for one object of ObjectSize bytes; throws std::bad_alloc.
    void* Allocate();
    // Takes back room that Allocate gave.
    void Free(void* Object) noexcept;

private:
    struct TFreeObject {
        TFreeObject* Next;
    };

    const std::size_t FObjectSize;
    std::mutex FLock;
    TFreeObject* FFree = nullptr;
    char* FNext = nullptr;
    char* FEnd = nullptr;
};

// Memory for large arrays that are read at random, such as hash indexes of a
// million entries: a request of a huge page or more is mapped on its own and
// asks for huge pages, so that a look-up costs no page walk through tables
// larger than the processor's caches and a growing index few page faults.
// Smaller requests, and all under AddressSanitizer, go to the ordinary heap.
void* AllocateLarge(std::size_t Bytes);             // throws std::bad_alloc
void FreeLarge(void* Memory, std::size_t Bytes) noexcept;  // Bytes as allocated
// Memory of NewBytes (more than Bytes) that begins with the Bytes at Memory,
// the rest zero; Memory is given back. A mapped array keeps its pages and
// only the added part is fresh memory, which the kernel must clear: an index
// that doubles its way to a million entries would otherwise clear twice what
// it ends with. Throws std::bad_alloc with Memory as it was.
void* GrowLarge(void* Memory, std::size_t Bytes, std::size_t NewBytes);

// An array of entries in that memory, all zero until written.
template <class T>
class TLargeArray {
    static_assert(std::is_trivially_copyable_v<T>);
    // Mapped memory is page-aligned, the heap's only this much.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

public:
    TLargeArray() = default;
    TLargeArray(const TLargeArray&) = delete;
    TLargeArray& operator=(const TLargeArray&) = delete;
    ~TLargeArray() { Clear(); }

    std::size_t size() const { return FCount; }
    bool empty() const { return FCount == 0; }
    T& operator[](std::size_t I) { return FItems[I]; }
    const T& operator[](std::size_t I) const { return FItems[I]; }
    T* begin() { return FItems; }
    T* end() { return FItems + FCount; }
    const T* begin() const { return FItems; }
    const T* end() const { return FItems + FCount; }

    // Count entries: the present ones kept, the new ones zero; no change
    // when Count is not more than now. Throws std::bad_alloc with the array
    // as it was.
    void Grow(std::size_t Count)
    {
        if (Count <= FCount)
            return;
        if (Count > std::size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        FItems = static_cast<T*>(GrowLarge(FItems, FCount * sizeof(T), Count * sizeof(T)));
        FCount = Count;
    }
    void Clear() noexcept
    {
        FreeLarge(FItems, FCount * sizeof(T));
        FItems = nullptr;
        FCount = 0;
    }

private:
    T* FItems = nullptr;
    std::size_t FCount = 0;
};

// Doubles an open-addressing table with linear probing, whose free slots are
// all-zero entries, in place: the entries stay in the memory they are in and
// are moved within it. Home(Entry) gives an entry's first slot for the size
// the table has when it is called, as a mask of its low bits; Used(Entry)
// tells an entry from a free slot. The table must have a free slot.
//
// Doubling gives an entry the home it had or that plus the old size. Going up
// through the old slots, each entry is taken out and put at the first free
// slot from its new home: the slots between lie in its old run, before it,
// and are settled already, and none of those ahead of it is reached. Only a
// run that wraps from the last old slot to the first breaks that order; its
// entries are set aside first and put back last, as new entries. Throws
// std::bad_alloc with the table as it was.
//
// TArray is a TLargeArray, or an array with the same members.
template <class TArray, class THome, class TUsed>
void DoubleLinearTable(TArray& Entries, THome Home, TUsed Used)
{
    using T = std::remove_cvref_t<decltype(Entries[0])>;
    const std::size_t count = Entries.size();
    std::size_t before = 0, after = 0;  // the wrapping run's slots at the end and at the start
    if (count > 0 && Used(Entries[count - 1]) && Used(Entries[0])) {
        while (before < count && Used(Entries[count - 1 - before]))
            ++before;
        while (after < count - before && Used(Entries[after]))
            ++after;
    }
    std::vector<T> wrapped;
    wrapped.reserve(before + after);
    Entries.Grow(count == 0 ? 64 : 2 * count);
    for (std::size_t i = count - before; i < count; ++i)
        wrapped.push_back(std::exchange(Entries[i], T{}));
    for (std::size_t i = 0; i < after; ++i)
        wrapped.push_back(std::exchange(Entries[i], T{}));
    const std::size_t mask = Entries.size() - 1;
    const auto place = [&](const T& Entry) {
        std::size_t slot = Home(Entry);
        while (Used(Entries[slot]))
            slot = (slot + 1) & mask;
        Entries[slot] = Entry;
    };
    for (std::size_t i = after; i < count - before; ++i)
        if (Used(Entries[i]))
            place(std::exchange(Entries[i], T{}));
    for (const T& entry : wrapped)
        place(entry);
}
