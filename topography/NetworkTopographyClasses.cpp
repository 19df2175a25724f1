// SPDX-License-Identifier: GPL-3.0-or-later
#include "topography/NetworkTopographyClasses.h"

#include "topography/ObjectPool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Built on first use, and never destroyed: objects may outlive static
// destruction in a program that ends without taking its picture apart.
TObjectPool& NodePool()
{
    static TObjectPool* pool = new TObjectPool(sizeof(TTerminatingNode));
    return *pool;
}

TObjectPool& ListPool()
{
    static TObjectPool* pool = new TObjectPool(sizeof(TTrafficPortList));
    return *pool;
}

TObjectPool& RoutePool()
{
    static TObjectPool* pool = new TObjectPool(sizeof(TLinkRoute));
    return *pool;
}

void* PoolNew(TObjectPool& pool, std::size_t size, std::size_t own)
{
    return size == own ? pool.Allocate() : ::operator new(size);
}

void PoolDelete(TObjectPool& pool, void* object, std::size_t size, std::size_t own) noexcept
{
    if (size == own)
        pool.Free(object);
    else
        ::operator delete(object);
}

} // namespace

void* TTerminatingNode::operator new(std::size_t size) { return PoolNew(NodePool(), size, sizeof(TTerminatingNode)); }

void TTerminatingNode::operator delete(void* object, std::size_t size) noexcept
{
    PoolDelete(NodePool(), object, size, sizeof(TTerminatingNode));
}

void* TTrafficPortList::operator new(std::size_t size)
{
    return PoolNew(ListPool(), size, sizeof(TTrafficPortList));
}

void TTrafficPortList::operator delete(void* object, std::size_t size) noexcept
{
    PoolDelete(ListPool(), object, size, sizeof(TTrafficPortList));
}

void* TLinkRoute::operator new(std::size_t size) { return PoolNew(RoutePool(), size, sizeof(TLinkRoute)); }

void TLinkRoute::operator delete(void* object, std::size_t size) noexcept
{
    PoolDelete(RoutePool(), object, size, sizeof(TLinkRoute));
}

TNetworkNode::TNetworkNode() = default;

TNetworkNode::~TNetworkNode() = default;

TTerminatingNode::TTerminatingNode(const std::string& ipAddress, const std::string& uncName,
                                   const std::string& macAddress, const std::string& customName)
    : ipAddress_(ipAddress)
{
    SetUNCName(uncName);
    SetMacAddress(macAddress);
    SetCustomName(customName);
    SetNonTerminating(false);
}

TTrafficPortList::~TTrafficPortList()
{
    if (capacity_ != 1)
        ::operator delete(store_.Many);
}

size_t TTrafficPortList::Probe(int32_t sourcePort, int32_t destPort) const
{
    const TTrafficItem* items = Data();
    const size_t mask = indexSize_ - 1;
    for (size_t slot = Hash(sourcePort, destPort) & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = index_[slot];
        if (entry == 0)
            return slot;
        const TTrafficItem& item = items[entry - 1];
        if (item.SourcePort == sourcePort && item.DestPort == destPort)
            return slot;
    }
}

void TTrafficPortList::ReserveIndex(uint32_t count)
{
    uint32_t size = 16;
    while (size < count * 4)
        size *= 2;
    if (size > indexSize_) {
        index_ = std::make_unique<uint32_t[]>(size);
        indexSize_ = size;
    }
}

void TTrafficPortList::Reindex()
{
    std::fill(index_.get(), index_.get() + indexSize_, 0u);
    indexOn_ = true;
    const TTrafficItem* items = Data();
    for (uint32_t i = 0; i < count_; ++i)
        index_[Probe(items[i].SourcePort, items[i].DestPort)] = i + 1;
}

void TTrafficPortList::Append(int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount,
                              size_t slot)
{
    // Positions and index sizes are 32-bit: past this many pairs (12 GiB
    // of items) the index could not grow, and its size would wrap.
    if (count_ >= MostPairs)
        throw std::bad_alloc();
    // The memory the pair needs comes first: should it fail, the list is as
    // it was, and every pair in it is still found.
    const uint32_t count = count_ + 1;
    Reserve(count);
    const bool inPlace = indexOn_ && size_t(count) * 2 <= indexSize_;
    const bool reindex = !inPlace && count > IndexThreshold;
    if (reindex)
        ReserveIndex(count);
    new (&Data()[count_]) TTrafficItem(sourcePort, destPort, packetAmount, dataAmount);
    ++count_;
    if (inPlace)
        index_[slot] = count_;
    else if (reindex)
        Reindex();
}

void TTrafficPortList::Reserve(uint32_t count)
{
    if (count <= capacity_)
        return;
    uint32_t capacity = capacity_ == 1 ? 4 : capacity_ * 2;
    while (capacity < count)
        capacity *= 2;
    // The items are plain data: moved by copying their bytes.
    auto* grown = static_cast<TTrafficItem*>(::operator new(sizeof(TTrafficItem) * capacity));
    std::memcpy(static_cast<void*>(grown), Data(), sizeof(TTrafficItem) * count_);
    if (capacity_ != 1)
        ::operator delete(store_.Many);
    store_.Many = grown;
    capacity_ = capacity;
}

void TTrafficPortList::CopyUnindexed(const TTrafficPortList& From)
{
    Reserve(From.count_);
    std::memcpy(static_cast<void*>(Data()), From.Data(), sizeof(TTrafficItem) * From.count_);
    count_ = From.count_;
    indexOn_ = false;
    summary_ = From.summary_;
}

void TTrafficPortList::Clear()
{
    count_ = 0;
    indexOn_ = false;
    summary_.PacketAmount = 0;
    summary_.DataAmount = 0;
}

TLinkRoute::TLinkRoute(TTerminatingNode* sourceNode, TTerminatingNode* destNode)
    : destNode_(destNode), sourceNode_(sourceNode)
{
}

TLinkRoute::~TLinkRoute() = default;

const TTrafficPortList& TLinkRoute::Slot(int index) const
{
    if (index < 0 || index >= SlotCount)
        throw std::out_of_range("TLinkRoute slot index " + std::to_string(index));
    static const TTrafficPortList noTraffic;
    const size_t position = size_t((oldest_ + index) % SlotCount);
    if (Mirrored())
        return position == standsFor_ ? total_ : noTraffic;
    const TTrafficPortList* list = (*slots_)[position].get();
    return list ? *list : noTraffic;
}

void TLinkRoute::GiveListsToPeriods()
{
    // Built aside and put in place last, so a failed allocation changes
    // nothing.
    auto lists = std::make_unique<std::array<std::unique_ptr<TTrafficPortList>, SlotCount>>();
    if (standsFor_ != NoPeriod && total_.Count() != 0) {
        (*lists)[standsFor_] = std::make_unique<TTrafficPortList>();
        (*lists)[standsFor_]->CopyUnindexed(total_);
    }
    (*lists)[newest_] = std::make_unique<TTrafficPortList>();
    slots_ = std::move(lists);
}

void TLinkRoute::Age()
{
    if (Mirrored()) {
        // Every period but the one the total stands for is empty, so only
        // that one leaving changes the total: each of its items goes back
        // to zero. Nothing is allocated.
        if (standsFor_ == oldest_) {
            if (total_.Summary().PacketAmount > 0) {
                changed_ = true;
                for (TTrafficItem* item = total_.Data(), *end = item + total_.Count(); item != end; ++item) {
                    item->PacketAmount = 0;
                    item->DataAmount = 0;
                }
                total_.summary_.PacketAmount = 0;
                total_.summary_.DataAmount = 0;
            }
            standsFor_ = NoPeriod;
        }
        newest_ = oldest_;
        oldest_ = uint8_t((oldest_ + 1) % SlotCount);
        return;
    }
    // The allocations come first: should one fail, nothing has changed.
    const size_t leaving = size_t(oldest_);
    TTrafficPortList* oldest = (*slots_)[leaving].get();
    TTrafficPortList& closing = *(*slots_)[size_t(newest_)];
    std::unique_ptr<TTrafficPortList> fresh;
    if (!oldest && closing.Count() != 0)
        fresh = std::make_unique<TTrafficPortList>();

    if (oldest && oldest->Summary().PacketAmount > 0) {
        changed_ = true;
        for (const TTrafficItem& item : oldest->Items()) {
            const int i = total_.IndexOf(item.SourcePort, item.DestPort);
            if (i < 0)
                continue;
            TTrafficItem& sum = total_.Data()[i];
            sum.PacketAmount -= item.PacketAmount;
            sum.DataAmount -= item.DataAmount;
        }
        total_.summary_.PacketAmount -= oldest->Summary().PacketAmount;
        total_.summary_.DataAmount -= oldest->Summary().DataAmount;
    }
    // The emptied oldest list becomes the newest period; without one, the
    // closing period gives up its list if it stayed empty.
    if (oldest)
        oldest->Clear();
    else if (!fresh)
        (*slots_)[leaving] = std::move((*slots_)[size_t(newest_)]);
    else
        (*slots_)[leaving] = std::move(fresh);
    newest_ = oldest_;
    oldest_ = uint8_t((oldest_ + 1) % SlotCount);
}
