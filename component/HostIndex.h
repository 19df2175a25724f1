// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a host's node and a host pair's route are found without walking the
// node and route lists. It answers as the walk would: the first listed node of
// an address, the first listed route of a pair.
//
// Addresses whose text is the packets' dotted form are kept by number, so that
// packets find their hosts without building texts; other texts by text.
// Routes between two hosts that the number index holds are kept by the two
// addresses, so that a packet's route can be asked of memory before its hosts
// are looked up, or exist; other routes by their pair of nodes.

#include "component/ProbeTable.h"
#include "topography/NetworkTopographyClasses.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class THostIndex {
public:
    using TNodes = std::vector<std::unique_ptr<TTerminatingNode>>;
    using TRoutes = std::vector<std::unique_ptr<TLinkRoute>>;

    // The unordered pair of two addresses, the lower first.
    static std::uint64_t PairKey(std::uint32_t X, std::uint32_t Y)
    {
        return X < Y ? std::uint64_t(X) << 32 | Y : std::uint64_t(Y) << 32 | X;
    }

    // --- Hosts

    // Position in the node list of the first node of the address, or -1.
    int FindNode(std::string_view Address) const;
    // The first node of the address, or null.
    TTerminatingNode* NodeOf(std::uint32_t Address) const
    {
        const TNodeEntry* entry = FByNumber.Find(Address);
        return entry ? entry->Node : nullptr;
    }
    void PrefetchNode(std::uint32_t Address) const { FByNumber.Prefetch(Address); }
    // A node listed at Position; Number: its address's number when its text
    // is the dotted form. False when an earlier node has its address.
    bool NodeListed(TTerminatingNode* Node, int Position, const std::uint32_t* Number);
    // After the Gone nodes left Nodes (still alive): positions have moved.
    // Routes: the route list, placed anew when an address's first node went
    // and a second one takes its place.
    void NodesRemoved(const std::vector<const TTerminatingNode*>& Gone, const TNodes& Nodes, const TRoutes& Routes);

    // --- Host pairs

    // The nodes' address pair key when the number index holds both; false
    // when one is named by other text, is a second node of an address or is
    // not listed.
    bool PairKeyOf(const TTerminatingNode* X, const TTerminatingNode* Y, std::uint64_t& Key) const;
    // The first listed route joining X and Y in either direction, or null.
    // Key: their address pair key, when known; null to find out.
    TLinkRoute* FindRoute(const TTerminatingNode* X, const TTerminatingNode* Y, const std::uint64_t* Key) const
    {
        if (Key) {
            const TRouteEntry* entry = FRouteByPair.Find(*Key);
            return entry ? entry->Route : nullptr;
        }
        return FindRouteByNodes(X, Y);
    }
    void PrefetchRoute(std::uint64_t Key) const { FRouteByPair.Prefetch(Key); }
    // A route appended to the route list.
    void RouteListed(TLinkRoute* Route, const std::uint64_t* Key);
    // A route about to leave the route list.
    void RouteUnlisted(TLinkRoute* Route);
    // Many routes at once: their waits for memory overlap.
    void RoutesUnlisted(const TRoutes& Routes);
    // Renewed whenever a route leaves: a route remembered with an older
    // number may be gone.
    std::uint64_t RouteEpoch() const { return FRouteEpoch; }

    void Clear();

private:
    // FindRoute without a key: by the nodes' address pair key when they have one, else by the nodes.
    TLinkRoute* FindRouteByNodes(const TTerminatingNode* X, const TTerminatingNode* Y) const;
    struct TRouteKey {
        const TTerminatingNode* Low;
        const TTerminatingNode* High;
        bool operator==(const TRouteKey&) const = default;
    };
    struct TRouteKeyHash {
        std::size_t operator()(const TRouteKey& Key) const noexcept;
    };
    struct TTextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view Text) const noexcept { return std::hash<std::string_view>{}(Text); }
    };
    static TRouteKey RouteKey(const TTerminatingNode* X, const TTerminatingNode* Y);
    // The address pair key of the route's ends, read from their texts.
    static bool RouteAddressKey(const TLinkRoute* Route, std::uint64_t& Key);
    void RouteUnlisted(TLinkRoute* Route, const std::uint64_t* Key);
    // The first waiting route of an entry just emptied takes it.
    void FillRouteEntry(bool ByAddress, std::uint64_t Key, const TRouteKey& Nodes);
    void ReindexRoutes(const TRoutes& Routes);

    struct TNodeEntry {
        std::uint32_t Address;
        int Position;
        TTerminatingNode* Node;  // null: free slot
    };
    struct TNodeTraits {
        using TKey = std::uint32_t;
        static TKey Key(const TNodeEntry& E) { return E.Address; }
        static bool Used(const TNodeEntry& E) { return E.Node != nullptr; }
        static std::uint64_t Hash(TKey Key) { return (std::uint64_t(Key) * 0x9E3779B97F4A7C15ull) >> 32; }
    };
    struct TRouteEntry {
        std::uint64_t Key;
        TLinkRoute* Route;  // null: free slot
    };
    struct TRouteTraits {
        using TKey = std::uint64_t;
        static TKey Key(const TRouteEntry& E) { return E.Key; }
        static bool Used(const TRouteEntry& E) { return E.Route != nullptr; }
        static std::uint64_t Hash(TKey Key) { return MixBits(Key); }
    };

    TProbeTable<TNodeEntry, TNodeTraits> FByNumber;
    std::unordered_map<std::string, int, TTextHash, std::equal_to<>> FByText;
    // Nodes listed after another node of their address (only users make them).
    std::size_t FSecondNodes = 0;

    TProbeTable<TRouteEntry, TRouteTraits> FRouteByPair;
    std::unordered_map<TRouteKey, TLinkRoute*, TRouteKeyHash> FRouteByNodes;
    // The indexes hold the first listed route of a pair. Later routes of a
    // pair already held wait here, in list order, with the entry they would
    // have. Packets never list a second route of a pair, so this stays
    // empty unless a user of the component does.
    struct TWaitingRoute {
        TLinkRoute* Route;
        bool ByAddress;  // FRouteByPair under Key, else FRouteByNodes under Nodes
        std::uint64_t Key;
        TRouteKey Nodes;
    };
    std::vector<TWaitingRoute> FWaitingRoutes;
    std::uint64_t FRouteEpoch = 1;
};
