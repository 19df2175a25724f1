// SPDX-License-Identifier: GPL-3.0-or-later
#include "component/HostIndex.h"

#include "platform/Prefetch.h"
#include "ranges/IPRanges.h"

#include <algorithm>
#include <array>

// ---------------------------------------------------------------------------
// Hosts

int THostIndex::FindNode(std::string_view Address) const
{
    if (std::uint32_t number; ParseIPText(Address, number)) {
        const TNodeEntry* entry = FByNumber.Find(number);
        return entry ? entry->Position : -1;
    }
    const auto it = FByText.find(Address);
    return it == FByText.end() ? -1 : it->second;
}


bool THostIndex::NodeListed(TTerminatingNode* Node, int Position, const std::uint32_t* Number)
{
    const bool first = Number ? FByNumber.Add({*Number, Position, Node})
                              : FByText.emplace(Node->IPAddress(), Position).second;
    if (!first)
        ++FSecondNodes;
    return first;
}

void THostIndex::NodesRemoved(const std::vector<const TTerminatingNode*>& Gone, const TNodes& Nodes,
                              const TRoutes& Routes)
{
    // Addresses whose indexed node went: a second node of such an address
    // becomes the one found, and its routes must be found by address then.
    std::vector<std::uint32_t> vacated;
    if (FSecondNodes > 0)
        for (const TTerminatingNode* node : Gone)
            if (std::uint32_t number; ParseIPText(node->IPAddress(), number) && NodeOf(number) == node)
                vacated.push_back(number);
    // Positions have moved: the indexes are made again, in list order, so
    // that of two nodes of one address the first listed is found, as before.
    FByText.clear();
    FByNumber.Reset(Nodes.size(), Nodes.size() + Gone.size());
    FSecondNodes = 0;
    for (std::size_t i = 0; i < Nodes.size(); ++i) {
        std::uint32_t number;
        const bool dotted = ParseIPText(Nodes[i]->IPAddress(), number);
        NodeListed(Nodes[i].get(), int(i), dotted ? &number : nullptr);
    }
    if (std::any_of(vacated.begin(), vacated.end(), [this](std::uint32_t a) { return NodeOf(a) != nullptr; }))
        ReindexRoutes(Routes);
}

// ---------------------------------------------------------------------------
// Host pairs

std::size_t THostIndex::TRouteKeyHash::operator()(const TRouteKey& Key) const noexcept
{
    const auto low = reinterpret_cast<std::uintptr_t>(Key.Low);
    const auto high = reinterpret_cast<std::uintptr_t>(Key.High);
    return std::hash<std::uintptr_t>{}(low * 0x9E3779B97F4A7C15ull ^ (high + (low << 6) + (low >> 2)));
}

THostIndex::TRouteKey THostIndex::RouteKey(const TTerminatingNode* X, const TTerminatingNode* Y)
{
    return std::less<const TTerminatingNode*>{}(X, Y) ? TRouteKey{X, Y} : TRouteKey{Y, X};
}

bool THostIndex::PairKeyOf(const TTerminatingNode* X, const TTerminatingNode* Y, std::uint64_t& Key) const
{
    const auto indexed = [this](const TTerminatingNode* Node, std::uint32_t& Address) {
        return Node && ParseIPText(Node->IPAddress(), Address) && NodeOf(Address) == Node;
    };
    std::uint32_t x, y;
    if (!indexed(X, x) || !indexed(Y, y))
        return false;
    Key = PairKey(x, y);
    return true;
}

TLinkRoute* THostIndex::FindRouteByNodes(const TTerminatingNode* X, const TTerminatingNode* Y) const
{
    if (std::uint64_t key; PairKeyOf(X, Y, key))
        return FindRoute(X, Y, &key);
    const auto it = FRouteByNodes.find(RouteKey(X, Y));
    return it == FRouteByNodes.end() ? nullptr : it->second;
}

void THostIndex::RouteListed(TLinkRoute* Route, const std::uint64_t* Key)
{
    std::uint64_t key;
    if (!Key && PairKeyOf(Route->SourceNode(), Route->DestNode(), key))
        Key = &key;
    // A pair already held keeps its first route; this one waits behind it.
    if (Key) {
        if (!FRouteByPair.Add({*Key, Route}))
            FWaitingRoutes.push_back({Route, true, *Key, {}});
    } else if (const TRouteKey nodes = RouteKey(Route->SourceNode(), Route->DestNode());
               !FRouteByNodes.try_emplace(nodes, Route).second) {
        FWaitingRoutes.push_back({Route, false, 0, nodes});
    }
}

bool THostIndex::RouteAddressKey(const TLinkRoute* Route, std::uint64_t& Key)
{
    const TTerminatingNode* x = Route->SourceNode();
    const TTerminatingNode* y = Route->DestNode();
    std::uint32_t a, b;
    if (!x || !y || !ParseIPText(x->IPAddress(), a) || !ParseIPText(y->IPAddress(), b))
        return false;
    Key = PairKey(a, b);
    return true;
}

void THostIndex::RouteUnlisted(TLinkRoute* Route)
{
    std::uint64_t key;
    RouteUnlisted(Route, RouteAddressKey(Route, key) ? &key : nullptr);
}

void THostIndex::RouteUnlisted(TLinkRoute* Route, const std::uint64_t* Key)
{
    ++FRouteEpoch;
    if (!FWaitingRoutes.empty()) {
        const auto waiting = std::find_if(FWaitingRoutes.begin(), FWaitingRoutes.end(),
                                          [Route](const TWaitingRoute& w) { return w.Route == Route; });
        if (waiting != FWaitingRoutes.end()) {
            FWaitingRoutes.erase(waiting);
            return;
        }
    }
    const auto holds = [Route](const TRouteEntry& Entry) { return Entry.Route == Route; };
    // An entry that holds the route is its own, whichever nodes of those
    // addresses its ends are now: no need to ask the number index.
    if (Key && FRouteByPair.Remove(*Key, holds)) {
        FillRouteEntry(true, *Key, {});
        return;
    }
    const TRouteKey nodes = RouteKey(Route->SourceNode(), Route->DestNode());
    if (const auto it = FRouteByNodes.find(nodes); it != FRouteByNodes.end() && it->second == Route) {
        FRouteByNodes.erase(it);
        FillRouteEntry(false, 0, nodes);
        return;
    }
    // A user moved the route's ends: the indexes must still never keep it.
    for (const std::uint64_t key : FRouteByPair.KeysWhere(holds)) {
        FRouteByPair.Remove(key, holds);
        FillRouteEntry(true, key, {});
    }
    std::vector<TRouteKey> emptied;
    for (auto it = FRouteByNodes.begin(); it != FRouteByNodes.end();) {
        if (it->second == Route) {
            emptied.push_back(it->first);
            it = FRouteByNodes.erase(it);
        } else {
            ++it;
        }
    }
    for (const TRouteKey& pair : emptied)
        FillRouteEntry(false, 0, pair);
}

void THostIndex::FillRouteEntry(bool ByAddress, std::uint64_t Key, const TRouteKey& Nodes)
{
    if (FWaitingRoutes.empty())
        return;
    const auto next = std::find_if(FWaitingRoutes.begin(), FWaitingRoutes.end(), [&](const TWaitingRoute& w) {
        return w.ByAddress == ByAddress && (ByAddress ? w.Key == Key : w.Nodes == Nodes);
    });
    if (next == FWaitingRoutes.end())
        return;
    if (ByAddress)
        FRouteByPair.Add({Key, next->Route});
    else
        FRouteByNodes.emplace(Nodes, next->Route);
    FWaitingRoutes.erase(next);
}

void THostIndex::RoutesUnlisted(const TRoutes& Routes)
{
    // Each removal waits for memory three times over: the route, its hosts'
    // texts, then the index slot, each scattered across a large picture.
    // Asked for a step at a time, Ahead routes apart, the waits of
    // successive routes overlap instead of adding up.
    constexpr std::size_t Ahead = 8;
    struct TKnownKey {
        std::uint64_t Key = 0;
        bool Known = false;
    };
    std::array<TKnownKey, 2 * Ahead> keys;  // from the third step to the fourth
    const std::size_t count = Routes.size();
    for (std::size_t i = 0; i < count + 3 * Ahead; ++i) {
        if (i < count)
            PrefetchObject(Routes[i].get());
        if (const std::size_t j = i - Ahead; i >= Ahead && j < count) {
            if (const TTerminatingNode* x = Routes[j]->SourceNode())
                PrefetchObject(x);
            if (const TTerminatingNode* y = Routes[j]->DestNode())
                PrefetchObject(y);
        }
        if (const std::size_t j = i - 2 * Ahead; i >= 2 * Ahead && j < count) {
            TKnownKey& key = keys[j % keys.size()];
            key.Known = RouteAddressKey(Routes[j].get(), key.Key);
            if (key.Known)
                FRouteByPair.Prefetch(key.Key);
        }
        if (const std::size_t j = i - 3 * Ahead; i >= 3 * Ahead && j < count) {
            const TKnownKey& key = keys[j % keys.size()];
            RouteUnlisted(Routes[j].get(), key.Known ? &key.Key : nullptr);
        }
    }
}

void THostIndex::ReindexRoutes(const TRoutes& Routes)
{
    // As RouteListed would have placed them, in list order.
    FRouteByPair.Clear();
    FRouteByNodes.clear();
    FWaitingRoutes.clear();
    ++FRouteEpoch;
    for (const auto& route : Routes)
        RouteListed(route.get(), nullptr);
}

void THostIndex::Clear()
{
    FRouteByPair.Clear();
    FRouteByNodes.clear();
    FWaitingRoutes.clear();
    FByText.clear();
    FByNumber.Clear();
    FSecondNodes = 0;
}
