// SPDX-License-Identifier: GPL-3.0-or-later
#include "topography/ObjectPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Whole huge pages, so that the kernel can back every part with one.
std::size_t MappedSize(std::size_t Bytes)
{
    return (Bytes + HugePageSize - 1) / HugePageSize * HugePageSize;
}

// Bytes in pages of the ordinary size, which the kernel provides as they
// are first used. A huge page is cleared whole when first used, which costs
// a picture of a few hosts more than all its small pages, and in a virtual
// machine whose host takes back free memory in blocks of that size, it may
// cost milliseconds.
void* MapPages(std::size_t Bytes)
{
    void* mapped = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    return mapped;
}

// Bytes (whole huge pages) at a huge page's boundary. Kernels before 6.7
// place an anonymous mapping at any page, and a block of one huge page that
// does not start at a boundary gets no huge page at all: map enough to slide
// to a boundary and give back what lies before and after it.
void* MapHuge(std::size_t Bytes)
{
    static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t span = Bytes + HugePageSize - page;
    void* mapped = MapPages(span);
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + HugePageSize - 1) & ~std::uintptr_t(HugePageSize - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    if (const std::uintptr_t end = aligned + Bytes; end < start + span)
        munmap(reinterpret_cast<void*>(end), start + span - end);
    void* memory = reinterpret_cast<void*>(aligned);
    // Only a hint: without huge pages the memory works all the same.
    madvise(memory, Bytes, MADV_HUGEPAGE);
    return memory;
}

// AllocateLarge maps these, already zero.
bool Mapped(std::size_t Bytes)
{
    return PoolsUseHugeBlocks && Bytes >= HugePageSize;
}

// Whole huge pages for Bytes, at a huge page's boundary.
void* MapLarge(std::size_t Bytes)
{
    // Rounding up, and the room to slide, must not wrap.
    if (Bytes > SIZE_MAX - 2 * HugePageSize)
        throw std::bad_alloc();
    return MapHuge(MappedSize(Bytes));
}

std::size_t Rounded(std::size_t size)
{
    const std::size_t align = alignof(std::max_align_t);
    return (size + align - 1) / align * align;
}

} // namespace

TObjectPool::TObjectPool(std::size_t ObjectSize) : FObjectSize(Rounded(ObjectSize < sizeof(TFreeObject) ? sizeof(TFreeObject) : ObjectSize))
{
}

void* TObjectPool::Allocate()
{
    if (!PoolsUseHugeBlocks)
        return ::operator new(FObjectSize);
    std::lock_guard<std::mutex> lock(FLock);
    if (FFree) {
        TFreeObject* object = FFree;
        FFree = object->Next;
        return object;
    }
    if (FNext == nullptr || std::size_t(FEnd - FNext) < FObjectSize) {
        // The first block in ordinary pages: see MapPages.
        FNext = static_cast<char*>(FNext == nullptr ? MapPages(HugePageSize) : MapHuge(HugePageSize));
        FEnd = FNext + HugePageSize;
    }
    void* object = FNext;
    FNext += FObjectSize;
    return object;
}

void TObjectPool::Free(void* Object) noexcept
{
    if (!Object)
        return;
    if (!PoolsUseHugeBlocks) {
        ::operator delete(Object);
        return;
    }
    std::lock_guard<std::mutex> lock(FLock);
    auto* free = static_cast<TFreeObject*>(Object);
    free->Next = FFree;
    FFree = free;
}

void* AllocateLarge(std::size_t Bytes)
{
    return Mapped(Bytes) ? MapLarge(Bytes) : ::operator new(Bytes);
}

void FreeLarge(void* Memory, std::size_t Bytes) noexcept
{
    if (!Memory)
        return;
    if (!Mapped(Bytes))
        ::operator delete(Memory);
    else
        munmap(Memory, MappedSize(Bytes));
}

void* GrowLarge(void* Memory, std::size_t Bytes, std::size_t NewBytes)
{
    if (Memory && Mapped(Bytes)) {
        // The pages move into a new mapping at a huge page's boundary, which
        // they replace and extend: moving takes page tables, not bytes, and
        // the kernel adds zero pages behind.
        void* target = MapLarge(NewBytes);
        const std::size_t size = MappedSize(NewBytes);
        void* moved = mremap(Memory, MappedSize(Bytes), size, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (moved != MAP_FAILED) {
            madvise(moved, size, MADV_HUGEPAGE);
            return moved;
        }
        munmap(target, size);  // copy below instead
    }
    void* memory = AllocateLarge(NewBytes);
    if (Bytes > 0)
        std::memcpy(memory, Memory, Bytes);
    if (!Mapped(NewBytes))
        std::memset(static_cast<char*>(memory) + Bytes, 0, NewBytes - Bytes);
    FreeLarge(Memory, Bytes);
    return memory;
}
