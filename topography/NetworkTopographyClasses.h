// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The picture of who talks to whom: a terminating node per host address seen
// in recorded traffic, and a link route per unordered pair of hosts that counts
// packets and bytes per port pair over a window of five history periods.
// Single-threaded: every call comes from the main thread.

#include "platform/Prefetch.h"
#include "platform/SysUtils.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class TLinkRoute;

class TNetworkNode : public TObject {
public:
    TNetworkNode();
    ~TNetworkNode() override;

    TNetworkNode(const TNetworkNode&) = delete;
    TNetworkNode& operator=(const TNetworkNode&) = delete;

    const std::string& CustomName() const { return customName_ ? *customName_ : NoText; }
    void SetCustomName(const std::string& value) { SetText(customName_, value); }

    bool NonTerminating() const { return nonTerminating_; }

    int32_t Stamp() const { return stamp_; }
    void SetStamp(int32_t value) { stamp_ = value; }

    // The routes this node takes part in; the node does not own them. The
    // component lists no routes here, so a node's list takes room only once
    // it is asked for through the non-const accessor.
    std::vector<TLinkRoute*>& LinkRoutes()
    {
        if (!linkRoutes_)
            linkRoutes_ = std::make_unique<std::vector<TLinkRoute*>>();
        return *linkRoutes_;
    }
    const std::vector<TLinkRoute*>& LinkRoutes() const { return linkRoutes_ ? *linkRoutes_ : NoRoutes; }

protected:
    void SetNonTerminating(bool value) { nonTerminating_ = value; }

    // Most hosts never get a name: a name takes room only once it is set.
    static inline const std::string NoText;
    static inline const std::vector<TLinkRoute*> NoRoutes;
    static void SetText(std::unique_ptr<std::string>& place, const std::string& value)
    {
        if (place)
            *place = value;
        else if (!value.empty())
            place = std::make_unique<std::string>(value);
    }

private:
    std::unique_ptr<std::string> customName_;
    bool nonTerminating_ = true;
    int32_t stamp_ = 0;
    std::unique_ptr<std::vector<TLinkRoute*>> linkRoutes_;
};

class TTerminatingNode : public TNetworkNode {
public:
    TTerminatingNode(const std::string& ipAddress, const std::string& uncName,
                     const std::string& macAddress, const std::string& customName);

    // From a pool of their own: see ObjectPool.h. Objects of derived classes
    // of another size come from the ordinary heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

    bool Changed() const { return changed_; }
    void SetChanged(bool value) { changed_ = value; }

    const std::string& UNCName() const { return names_ ? names_->UNC : NoText; }
    void SetUNCName(const std::string& value) { SetName(&TNames::UNC, value); }

    // Fixed at construction: the node's identity and its Nodes.ini section.
    const std::string& IPAddress() const { return ipAddress_; }

    const std::string& MacAddress() const { return names_ ? names_->Mac : NoText; }
    void SetMacAddress(const std::string& value) { SetName(&TNames::Mac, value); }

    const std::string& IPName() const { return names_ ? names_->IP : NoText; }
    void SetIPName(const std::string& value) { SetName(&TNames::IP, value); }

private:
    // The names a query finds come together or not at all: one place for
    // the three, made when the first of them is set.
    struct TNames {
        std::string UNC;
        std::string Mac;
        std::string IP;
    };
    void SetName(std::string TNames::*name, const std::string& value)
    {
        if (!names_) {
            if (value.empty())
                return;
            names_ = std::make_unique<TNames>();
        }
        (*names_).*name = value;
    }

    bool changed_ = false;
    std::string ipAddress_;
    std::unique_ptr<TNames> names_;
};

// Amounts of one port pair. The amounts are 64-bit: a busy host pair moves
// more than 2 GiB in a five-period window on a fast link.
struct TTrafficItem {
    TTrafficItem(int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount)
        : SourcePort(sourcePort), DestPort(destPort), PacketAmount(packetAmount), DataAmount(dataAmount)
    {
    }

    int32_t SourcePort;  // -1 in a summary item
    int32_t DestPort;    // -1 in a summary item
    int64_t PacketAmount;
    int64_t DataAmount;  // sum of the packets' IPv4 total lengths
};

// Items per (source port, destination port) pair, in the order the pairs first
// appeared, with their sums in Summary. Most lists hold one pair, which lives
// inside the list itself; more pairs move to an array of their own. A linear
// search finds few pairs fastest; past IndexThreshold pairs an open-addressing
// index keeps a look-up constant-time however many pairs a route has seen.
class TTrafficPortList {
public:
    TTrafficPortList() = default;
    ~TTrafficPortList();

    TTrafficPortList(const TTrafficPortList&) = delete;
    TTrafficPortList& operator=(const TTrafficPortList&) = delete;

    const TTrafficItem& Summary() const { return summary_; }

    int Count() const { return int(count_); }
    // The item at index (0 <= index < Count(), else std::out_of_range). The
    // reference is valid until the next Add of a new pair or the next Clear.
    const TTrafficItem& Item(int index) const
    {
        if (index < 0 || uint32_t(index) >= count_)
            throw std::out_of_range("TTrafficPortList item index " + std::to_string(index));
        return Data()[index];
    }
    std::span<const TTrafficItem> Items() const { return {Data(), count_}; }

    // Index of the item with both ports equal, or -1.
    int IndexOf(int32_t sourcePort, int32_t destPort) const
    {
        size_t slot = 0;
        return Find(sourcePort, destPort, slot);
    }

    // Adds the amounts to the pair's item, appending it when new, and to Summary.
    void Add(int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount)
    {
        size_t slot = 0;
        const int i = Find(sourcePort, destPort, slot);
        if (i >= 0) {
            AddToItem(uint32_t(i), packetAmount, dataAmount);
        } else {
            Append(sourcePort, destPort, packetAmount, dataAmount, slot);
            AddToSummary(packetAmount, dataAmount);
        }
    }

    // Add for a pair that stood at Hint before: when it still does, no search
    // is needed. Returns the pair's position, the hint for its next update.
    uint32_t AddAt(uint32_t hint, int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount)
    {
        uint32_t i = hint;
        if (!Holds(hint, sourcePort, destPort)) {
            size_t slot = 0;
            const int found = Find(sourcePort, destPort, slot);
            if (found < 0) {
                Append(sourcePort, destPort, packetAmount, dataAmount, slot);
                AddToSummary(packetAmount, dataAmount);
                return count_ - 1;
            }
            i = uint32_t(found);
        }
        AddToItem(i, packetAmount, dataAmount);
        return i;
    }

    // Asks memory for the item at Hint, or, when the hint does not hold,
    // for where a search for a pair begins. Changes nothing.
    void Prefetch(uint32_t hint, int32_t sourcePort, int32_t destPort) const
    {
        if (hint < count_)
            PrefetchLine(Data() + hint);
        else if (indexOn_)
            PrefetchLine(&index_[Hash(sourcePort, destPort) & (indexSize_ - 1)]);
        else
            PrefetchLine(Data());
    }

    // Back to the state after construction; the storage stays for the next
    // period of the same route.
    void Clear();

    // From a pool of their own: see ObjectPool.h.
    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

private:
    friend class TLinkRoute;  // ageing subtracts a closed period from the total

    static constexpr uint32_t IndexThreshold = 8;
    // At most this many pairs: four index slots each still fit 32 bits.
    static constexpr uint32_t MostPairs = uint32_t(1) << 29;

    bool Holds(uint32_t at, int32_t sourcePort, int32_t destPort) const
    {
        const TTrafficItem* items = Data();
        return at < count_ && items[at].SourcePort == sourcePort && items[at].DestPort == destPort;
    }
    void AddToItem(uint32_t at, int64_t packetAmount, int64_t dataAmount)
    {
        TTrafficItem& item = Data()[at];
        item.PacketAmount += packetAmount;
        item.DataAmount += dataAmount;
        AddToSummary(packetAmount, dataAmount);
    }
    void AddToSummary(int64_t packetAmount, int64_t dataAmount)
    {
        summary_.PacketAmount += packetAmount;
        summary_.DataAmount += dataAmount;
    }

    static size_t Hash(int32_t sourcePort, int32_t destPort)
    {
        const uint64_t key = (uint64_t(uint32_t(sourcePort)) << 32) | uint32_t(destPort);
        return size_t((key * 0x9E3779B97F4A7C15ull) >> 32);
    }
    const TTrafficItem* Data() const { return capacity_ == 1 ? &store_.One : store_.Many; }
    TTrafficItem* Data() { return capacity_ == 1 ? &store_.One : store_.Many; }
    // The pair's position, or -1. While indexed, Slot is where the pair's
    // index entry is or goes.
    int Find(int32_t sourcePort, int32_t destPort, size_t& slot) const
    {
        if (indexOn_) {
            slot = Probe(sourcePort, destPort);
            return int(index_[slot]) - 1;
        }
        const TTrafficItem* items = Data();
        for (uint32_t i = 0; i < count_; ++i)
            if (items[i].SourcePort == sourcePort && items[i].DestPort == destPort)
                return int(i);
        return -1;
    }
    // Appends a pair that Find did not find; Slot is what Find gave.
    // Throws std::bad_alloc, changing nothing, also past MostPairs.
    void Append(int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount, size_t slot);
    // Room for at least Count items; throws std::bad_alloc, changing nothing.
    void Reserve(uint32_t count);
    // Becomes a copy of From's items and sums, with no index: searches walk
    // the items. Throws std::bad_alloc, changing nothing.
    void CopyUnindexed(const TTrafficPortList& From);
    // Slot of the pair's entry in index_, or of the empty slot where it belongs.
    size_t Probe(int32_t sourcePort, int32_t destPort) const;
    // Room in index_ for at least four entries per item of Count items;
    // throws std::bad_alloc, changing nothing.
    void ReserveIndex(uint32_t count);
    // Rebuilds index_ for the items; ReserveIndex(Count()) came first.
    void Reindex();

    TTrafficItem summary_{-1, -1, 0, 0};
    // capacity_ 1: the only item is One; else Many holds capacity_ items.
    union TStore {
        TStore() : Many(nullptr) {}
        TTrafficItem One;
        TTrafficItem* Many;
    } store_;
    uint32_t count_ = 0;
    uint32_t capacity_ = 1;
    // Positions in the items plus one (0: empty slot); indexSize_ entries, a
    // power of two, at most half full. Used while indexOn_.
    uint32_t indexSize_ = 0;
    bool indexOn_ = false;
    std::unique_ptr<uint32_t[]> index_;
};

class TLinkRoute : public TObject {
public:
    static constexpr int SlotCount = 5;

    TLinkRoute(TTerminatingNode* sourceNode, TTerminatingNode* destNode);
    ~TLinkRoute() override;

    // From a pool of their own: see ObjectPool.h. Objects of derived classes
    // of another size come from the ordinary heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

    TLinkRoute(const TLinkRoute&) = delete;
    TLinkRoute& operator=(const TLinkRoute&) = delete;

    bool Changed() const { return changed_; }
    void SetChanged(bool value) { changed_ = value; }

    TTerminatingNode* DestNode() const { return destNode_; }
    void SetDestNode(TTerminatingNode* node) { destNode_ = node; }
    TTerminatingNode* SourceNode() const { return sourceNode_; }
    void SetSourceNode(TTerminatingNode* node) { sourceNode_ = node; }

    // Slot 0 is the oldest period, slot SlotCount-1 the current one. A slot
    // reference is valid until the next Age or AddTraffic.
    const TTrafficPortList& Slot(int index) const;
    const TTrafficPortList& Total() const { return total_; }

    // Counts one update into the current period and the window's total.
    void AddTraffic(int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount)
    {
        if (Mirrored() && standsFor_ != newest_)
            GiveListsToPeriods();
        if (Mirrored()) {
            total_.Add(sourcePort, destPort, packetAmount, dataAmount);
        } else {
            (*slots_)[size_t(newest_)]->Add(sourcePort, destPort, packetAmount, dataAmount);
            total_.Add(sourcePort, destPort, packetAmount, dataAmount);
        }
        changed_ = true;
    }

    // Where a port pair's items were last found, in the newest period and in
    // the total; a hint that no longer holds costs the usual search.
    struct TTrafficHint {
        uint32_t Newest = UINT32_MAX;
        uint32_t Total = UINT32_MAX;
    };
    // AddTraffic for a pair updated before, with its hint, which it renews.
    void AddTraffic(int32_t sourcePort, int32_t destPort, int64_t packetAmount, int64_t dataAmount,
                    TTrafficHint& hint)
    {
        if (Mirrored() && standsFor_ != newest_)
            GiveListsToPeriods();
        if (Mirrored()) {
            hint.Total = hint.Newest = total_.AddAt(hint.Total, sourcePort, destPort, packetAmount, dataAmount);
        } else {
            hint.Newest = (*slots_)[size_t(newest_)]->AddAt(hint.Newest, sourcePort, destPort, packetAmount, dataAmount);
            hint.Total = total_.AddAt(hint.Total, sourcePort, destPort, packetAmount, dataAmount);
        }
        changed_ = true;
    }

    // Ask memory for what AddTraffic with the hint will read: first the
    // current period's list and the total's item, then, once the list is
    // there, the current period's item. They change nothing.
    void PrefetchLists(int32_t sourcePort, int32_t destPort, const TTrafficHint& hint) const
    {
        if (!Mirrored())
            PrefetchLine((*slots_)[size_t(newest_)].get());
        total_.Prefetch(hint.Total, sourcePort, destPort);
    }
    void PrefetchNewestItem(int32_t sourcePort, int32_t destPort, const TTrafficHint& hint) const
    {
        if (!Mirrored())
            (*slots_)[size_t(newest_)]->Prefetch(hint.Newest, sourcePort, destPort);
    }

    // Closes the current period: the oldest slot leaves the total and an
    // empty one becomes the newest.
    void Age();

    int64_t TotalPacketAmount() const { return total_.Summary().PacketAmount; }
    int64_t TotalDataAmount() const { return total_.Summary().DataAmount; }

private:
    // Ends the total's standing for a period (see Mirrored): the ring of
    // the periods' lists is made, that period gets a copy of the total and
    // the current one an empty list. Nothing has changed should an
    // allocation fail.
    void GiveListsToPeriods();

    // The flag and the ring's positions share one word: a busy capture
    // holds a million routes at once.
    bool changed_ = false;
    // While no period has a list of its own (Mirrored), all the route's
    // traffic lies in one period, at position standsFor_, and the total
    // holds exactly that: the total stands for the period. Once that period
    // has aged out, standsFor_ is NoPeriod and every period is empty.
    // Periods get lists of their own only when traffic comes in a later
    // period. Most routes see one burst of traffic and then age out without
    // ever needing them, and a packet updates one list meanwhile.
    bool Mirrored() const { return !slots_; }
    static constexpr uint8_t NoPeriod = SlotCount;
    uint8_t standsFor_ = SlotCount - 1;
    uint8_t oldest_ = 0;              // the position of slot 0 in slots_
    uint8_t newest_ = SlotCount - 1;  // the position of slot SlotCount-1
    TTerminatingNode* destNode_;
    TTerminatingNode* sourceNode_;
    // The periods' own lists, a ring, made only when they get lists (most
    // routes never do, and keep 32 bytes). From then on the newest period
    // always has a list of its own; an older period without traffic may
    // have none and reads as an empty list, so that most routes hold one or
    // two lists instead of six. Ageing empties the oldest list and makes it
    // the newest, or takes the closing period's list when that stayed
    // empty, so a period's close seldom allocates.
    std::unique_ptr<std::array<std::unique_ptr<TTrafficPortList>, SlotCount>> slots_;
    TTrafficPortList total_;
};
