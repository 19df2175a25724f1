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

template <class T>
struct TLargeArrayAllocator {
    // Mapped memory is page-aligned, the heap's only this much.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    using value_type = T;
    TLargeArrayAllocator() = default;
    template <class U>
    TLargeArrayAllocator(const TLargeArrayAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t Count)
    {
        if (Count > std::size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(AllocateLarge(Count * sizeof(T)));
    }
    void deallocate(T* Memory, std::size_t Count) noexcept { FreeLarge(Memory, Count * sizeof(T)); }
    template <class U>
    bool operator==(const TLargeArrayAllocator<U>&) const noexcept
    {
        return true;
    }
};
