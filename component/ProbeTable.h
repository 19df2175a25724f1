// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A hash index in one flat array with linear probing: a look-up touches one
// slot in the usual case, an entry allocates nothing, and the array doubles
// in place (DoubleLinearTable), so that only its added half is fresh memory.
// Removal moves the later entries of a probe run back into the hole, so no
// tombstones are left. Every hash index of the component is one of these.
//
// TArray holds the entries: a TLargeArray (huge pages once it is large), or
// a THeapArray for a table made and dropped within one pass, whose huge
// pages would only be cleared for nothing and leave the system fewer.
//
// TTraits gives, for an entry type TEntry that is all zero when free:
//   using TKey = ...;
//   static TKey Key(const TEntry&);
//   static bool Used(const TEntry&);            // a free slot is all zero
//   static std::uint64_t Hash(const TKey&);     // its low bits pick the slot

#include "platform/Prefetch.h"
#include "topography/ObjectPool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// TLargeArray's members over the ordinary heap.
template <class T>
class THeapArray {
public:
    std::size_t size() const { return FItems.size(); }
    bool empty() const { return FItems.empty(); }
    T& operator[](std::size_t I) { return FItems[I]; }
    const T& operator[](std::size_t I) const { return FItems[I]; }
    T* begin() { return FItems.data(); }
    T* end() { return FItems.data() + FItems.size(); }
    const T* begin() const { return FItems.data(); }
    const T* end() const { return FItems.data() + FItems.size(); }
    void Grow(std::size_t Count)
    {
        if (Count > FItems.size())
            FItems.resize(Count);
    }
    void Clear() noexcept { std::vector<T>().swap(FItems); }

private:
    std::vector<T> FItems;
};

template <class TEntry, class TTraits, class TArray = TLargeArray<TEntry>>
class TProbeTable {
public:
    using TKey = typename TTraits::TKey;

    std::size_t Count() const { return FCount; }

    // The entry with this key, or null.
    const TEntry* Find(const TKey& Key) const
    {
        if (FEntries.empty())
            return nullptr;
        const TEntry& entry = FEntries[Slot(Key)];
        return TTraits::Used(entry) ? &entry : nullptr;
    }

    // Asks memory for the slot where Find starts looking.
    void Prefetch(const TKey& Key) const
    {
        if (!FEntries.empty())
            PrefetchLine(&FEntries[Home(Key)]);
    }

    // False, changing nothing, when an entry of that key is there already.
    bool Add(const TEntry& Entry)
    {
        // At most half full, so probes stay short and always end.
        if ((FCount + 1) * 2 > FEntries.size())
            DoubleLinearTable(FEntries, [this](const TEntry& E) { return Home(TTraits::Key(E)); },
                              [](const TEntry& E) { return TTraits::Used(E); });
        TEntry& slot = FEntries[Slot(TTraits::Key(Entry))];
        if (TTraits::Used(slot))
            return false;
        slot = Entry;
        ++FCount;
        return true;
    }

    // Removes the key's entry when Which(entry) agrees; true when it did.
    template <class TWhich>
    bool Remove(const TKey& Key, TWhich Which)
    {
        if (FEntries.empty())
            return false;
        const std::size_t slot = Slot(Key);
        if (!TTraits::Used(FEntries[slot]) || !Which(FEntries[slot]))
            return false;
        RemoveAt(slot);
        return true;
    }

    // The keys of the entries for which Which says so, in slot order.
    template <class TWhich>
    std::vector<TKey> KeysWhere(TWhich Which) const
    {
        std::vector<TKey> keys;
        for (const TEntry& entry : FEntries)
            if (TTraits::Used(entry) && Which(entry))
                keys.push_back(TTraits::Key(entry));
        return keys;
    }

    // Room for Count entries without growing.
    void Reserve(std::size_t Count)
    {
        if (SizeFor(Count) > FEntries.size()) {
            Clear();
            FEntries.Grow(SizeFor(Count));
        }
    }

    void Clear()
    {
        FEntries.Clear();
        FCount = 0;
    }

    // Empty, with room for Count entries. Peak: the most it held lately.
    // While entries keep coming as fast, the array is emptied where it is;
    // once they come slower it is given back and taken afresh, so that an
    // index a flood grew shrinks after it.
    void Reset(std::size_t Count, std::size_t Peak)
    {
        if (FEntries.size() >= SizeFor(Peak) && FEntries.size() <= 4 * SizeFor(Peak)) {
            std::fill(FEntries.begin(), FEntries.end(), TEntry{});
            FCount = 0;
            return;
        }
        Clear();
        if (Count > 0)
            FEntries.Grow(SizeFor(Count));
    }

private:
    static std::size_t SizeFor(std::size_t Count)
    {
        std::size_t size = 64;
        while (size < (Count + 1) * 2)
            size *= 2;
        return size;
    }
    std::size_t Home(const TKey& Key) const { return std::size_t(TTraits::Hash(Key)) & (FEntries.size() - 1); }
    std::size_t Slot(const TKey& Key) const
    {
        const std::size_t mask = FEntries.size() - 1;
        std::size_t slot = Home(Key);
        while (TTraits::Used(FEntries[slot]) && !(TTraits::Key(FEntries[slot]) == Key))
            slot = (slot + 1) & mask;
        return slot;
    }
    void RemoveAt(std::size_t Slot)
    {
        // Later entries of the same run move back into the hole, so that
        // every entry stays reachable from its home slot.
        const std::size_t mask = FEntries.size() - 1;
        std::size_t hole = Slot;
        for (std::size_t next = (hole + 1) & mask; TTraits::Used(FEntries[next]); next = (next + 1) & mask) {
            const std::size_t home = Home(TTraits::Key(FEntries[next]));
            // The entry stays when its home lies cyclically in (hole, next].
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays)
                continue;
            FEntries[hole] = FEntries[next];
            hole = next;
        }
        FEntries[hole] = TEntry{};
        --FCount;
    }

    TArray FEntries;
    std::size_t FCount = 0;
};

// Hashes for keys whose high bits carry the information (addresses of one
// network, objects of one pool).
inline std::uint64_t MixBits(std::uint64_t Key)
{
    std::uint64_t hash = (Key ^ Key >> 30) * 0xBF58476D1CE4E5B9ull;
    hash = (hash ^ hash >> 27) * 0x94D049BB133111EBull;
    return hash ^ hash >> 31;
}
