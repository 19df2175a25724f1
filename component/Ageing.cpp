// SPDX-License-Identifier: GPL-3.0-or-later
// Ageing, once per period of the owner's history timer: every route closes
// its current period, and a route whose window has become empty is removed.
// Then nodes go that no packet touched for NodeLifeTime periods and that no
// route joins, and, beyond MaximumNodes, the longest idle ones.

#include "component/VarnoComponent.h"

#include "component/ProbeTable.h"
#include "component/VarnoState.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

// Nodes by address of the object, each with a number: a pass under a flood
// asks it about a million times.
class TNodeNumbers {
public:
    explicit TNodeNumbers(std::size_t Count) { FTable.Reserve(Count); }
    void Add(const TTerminatingNode* Node, std::size_t Number) { FTable.Add({Node, Number}); }
    // The node's number, or -1 when it was not added.
    std::ptrdiff_t Find(const TTerminatingNode* Node) const
    {
        const TEntry* entry = FTable.Find(Node);
        return entry ? std::ptrdiff_t(entry->Number) : -1;
    }

private:
    struct TEntry {
        const TTerminatingNode* Node;  // null: free slot
        std::size_t Number;
    };
    struct TTraits {
        using TKey = const TTerminatingNode*;
        static TKey Key(const TEntry& E) { return E.Node; }
        static bool Used(const TEntry& E) { return E.Node != nullptr; }
        static std::uint64_t Hash(TKey Key) { return MixBits(reinterpret_cast<std::uintptr_t>(Key)); }
    };
    TProbeTable<TEntry, TTraits, THeapArray<TEntry>> FTable;
};

// Removes, from the last to the first, every route for which Dies (which may
// change the route) says so.
template <class TDies>
void RemoveRoutesIf(TVarno& Self, TVarnoState& S, TDies Dies)
{
    if (Self.OnBeforeDeleteLinkRoute) {
        // A handler may look at the lists: each route leaves all of them
        // before the next one is announced.
        for (std::size_t i = S.RouteList.size(); i-- > 0;) {
            if (i >= S.RouteList.size())
                continue;
            TLinkRoute* route = S.RouteList[i].get();
            if (!Dies(route))
                continue;
            if (Self.OnBeforeDeleteLinkRoute)
                Self.OnBeforeDeleteLinkRoute(&Self, route);
            // The handler may have changed the list.
            if (i >= S.RouteList.size() || S.RouteList[i].get() != route)
                continue;
            DropLinkRoute(S, S.RouteList.begin() + std::ptrdiff_t(i));
        }
        return;
    }

    // Without a handler nothing looks at the lists during the pass: the
    // routes that go are unlisted and destroyed together at the end, so a
    // pass costs O(routes + nodes) however many routes it removes.
    std::vector<std::unique_ptr<TLinkRoute>> removed;
    struct TFinish {
        TVarnoState& S;
        std::vector<std::unique_ptr<TLinkRoute>>& Removed;
        ~TFinish()
        {
            if (Removed.empty())
                return;
            S.Fast.RoutesUnlisted(Removed);
            std::vector<const TLinkRoute*> routes;
            routes.reserve(Removed.size());
            for (const auto& r : Removed)
                routes.push_back(r.get());
            RemoveFromNodeLinkRoutes(S, routes);
            std::erase_if(S.RouteList, [](const std::unique_ptr<TLinkRoute>& r) { return !r; });
        }
    } finish{S, removed};

    for (std::size_t i = S.RouteList.size(); i-- > 0;) {
        if (Dies(S.RouteList[i].get()))
            removed.push_back(std::move(S.RouteList[i]));
    }
}

// Takes the nodes out of the node list and the indexes, and destroys them.
// Their addresses leave the name query queue unless another node of the
// address stays: an answer for an address without a node is dropped, and
// under a flood of made-up sources the queue would otherwise grow without
// bound while name resolution is on.
void RemoveNodes(TVarno& Self, TVarnoState& S, const std::vector<const TTerminatingNode*>& Nodes)
{
    if (Nodes.empty())
        return;
    TNodeNumbers going(Nodes.size());
    for (const TTerminatingNode* node : Nodes)
        going.Add(node, 0);
    std::vector<std::unique_ptr<TTerminatingNode>> removed;
    removed.reserve(Nodes.size());
    std::erase_if(S.NodeList, [&](std::unique_ptr<TTerminatingNode>& node) {
        if (going.Find(node.get()) < 0)
            return false;
        removed.push_back(std::move(node));
        return true;
    });
    S.Fast.NodesRemoved(Nodes, S.NodeList, S.RouteList);
    if (Self.NameQueryQueue.empty())
        return;
    std::unordered_set<std::string_view> gone;
    for (const auto& node : removed)
        if (Self.FindTerminatingNode(node->IPAddress()) < 0)
            gone.insert(node->IPAddress());
    std::erase_if(Self.NameQueryQueue, [&](const std::string& Address) { return gone.contains(Address); });
}

bool HasNames(const TTerminatingNode* Node)
{
    return !Node->CustomName().empty() || !Node->IPName().empty() || !Node->UNCName().empty() ||
           !Node->MacAddress().empty();
}

// Whether the file holds the node's names already.
bool NamesSaved(const TIniSnapshot& File, const TTerminatingNode* Node)
{
    const std::string& section = Node->IPAddress();
    return File.SectionExists(section) && File.ReadString(section, "Custom Name", "") == Node->CustomName() &&
           File.ReadString(section, "IP Name", "") == Node->IPName() &&
           File.ReadString(section, "UNC Name", "") == Node->UNCName() &&
           File.ReadString(section, "MacAddress", "") == Node->MacAddress();
}

void ExpireNodes(TVarno& Self, TVarnoState& S);

} // namespace

void TVarno::AgeLinkRoutes()
{
    ++F->CurrentStamp;
    RemoveRoutesIf(*this, *F, [](TLinkRoute* Route) {
        Route->Age();
        return Route->TotalDataAmount() == 0 && Route->TotalPacketAmount() == 0;
    });
    ExpireNodes(*this, *F);
}

namespace {

void ExpireNodes(TVarno& Self, TVarnoState& S)
{
    // Nodes that a packet's handling or RecordTraffic holds stay until the
    // next pass; so do those of a pass that a handler of this one started.
    if (S.Expiring || S.HandlersRunning > 0 || S.Recording > 0)
        return;
    const bool byAge = Self.NodeLifeTime > 0;
    const std::size_t most = Self.MaximumNodes > 0 ? std::size_t(Self.MaximumNodes) : SIZE_MAX;
    const bool over = S.NodeList.size() > most;
    if (!byAge && !over)
        return;
    const auto idleOf = [&S](const TTerminatingNode* Node) {
        // Ticks since the node's last packet; wraps harmlessly.
        return std::uint32_t(S.CurrentStamp) - std::uint32_t(Node->Stamp());
    };
    struct TCandidate {
        TTerminatingNode* Node;
        std::uint32_t Idle;
        std::uint32_t Routed;  // routes that join it (any, for a node that lists routes)
        bool Goes;
    };
    // Nodes in list order that may go: the expired ones, and all of them
    // when there are too many.
    std::vector<TCandidate> candidates;
    for (const auto& node : S.NodeList) {
        const std::uint32_t idle = idleOf(node.get());
        if (over || (byAge && idle >= std::uint32_t(Self.NodeLifeTime)))
            candidates.push_back({node.get(), idle, std::as_const(*node).LinkRoutes().empty() ? 0u : 1u, false});
    }
    if (candidates.empty())
        return;
    TNodeNumbers at(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k)
        at.Add(candidates[k].Node, k);
    const auto markRouted = [&] {
        for (const auto& route : S.RouteList)
            for (const TTerminatingNode* end : {route->SourceNode(), route->DestNode()})
                if (const std::ptrdiff_t k = at.Find(end); k >= 0)
                    ++candidates[std::size_t(k)].Routed;
    };
    markRouted();

    std::size_t kept = S.NodeList.size();
    for (TCandidate& c : candidates) {
        if (byAge && c.Idle >= std::uint32_t(Self.NodeLifeTime) && !c.Routed) {
            c.Goes = true;
            --kept;
        }
    }
    // Too many still: those without routes before those with, the longest
    // idle first, and of equally idle ones those with fewer routes (a host
    // that all the others talk to costs them all their routes), then the
    // first seen.
    std::vector<const TTerminatingNode*> routedGoing;
    if (kept > most) {
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            if (!candidates[k].Goes)
                order.push_back(k);
        const std::size_t excess = kept - most;
        std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(excess - 1), order.end(),
                         [&](std::size_t x, std::size_t y) {
                             const TCandidate& a = candidates[x];
                             const TCandidate& b = candidates[y];
                             if ((a.Routed != 0) != (b.Routed != 0))
                                 return a.Routed == 0;
                             if (a.Idle != b.Idle)
                                 return a.Idle > b.Idle;
                             if (a.Routed != b.Routed)
                                 return a.Routed < b.Routed;
                             return x < y;
                         });
        for (std::size_t i = 0; i < excess; ++i) {
            TCandidate& c = candidates[order[i]];
            c.Goes = true;
            if (c.Routed)
                routedGoing.push_back(c.Node);
        }
    }

    S.Expiring = true;
    struct TEndExpiring {
        bool& Flag;
        ~TEndExpiring() { Flag = false; }
    } endExpiring{S.Expiring};

    // A node that goes takes its routes with it.
    if (!routedGoing.empty()) {
        TNodeNumbers ends(routedGoing.size());
        for (const TTerminatingNode* node : routedGoing)
            ends.Add(node, 0);
        RemoveRoutesIf(Self, S, [&ends](const TLinkRoute* Route) {
            return ends.Find(Route->SourceNode()) >= 0 || ends.Find(Route->DestNode()) >= 0;
        });
    }

    // Announced nodes leave together, also when a save or a handler throws
    // for a later one; that one and those after it stay.
    std::vector<std::size_t> announced;
    const bool handlers = bool(Self.OnBeforeDeleteTerminatingNode) || bool(Self.OnBeforeDeleteLinkRoute);
    struct TFinish {
        TVarno& Self;
        TVarnoState& S;
        std::vector<TCandidate>& Candidates;
        std::vector<std::size_t>& Announced;
        bool Handlers;
        std::function<void()> MarkRouted;
        ~TFinish()
        {
            if (Announced.empty())
                return;
            // A handler may have sent a node traffic or given it a route
            // meanwhile: such a node stays.
            if (Handlers) {
                for (TCandidate& c : Candidates)
                    c.Routed = std::as_const(*c.Node).LinkRoutes().empty() ? 0u : 1u;
                MarkRouted();
            }
            std::vector<const TTerminatingNode*> nodes;
            for (const std::size_t k : Announced) {
                const TCandidate& c = Candidates[k];
                if (!Handlers || (!c.Routed && std::uint32_t(S.CurrentStamp) - std::uint32_t(c.Node->Stamp()) == c.Idle))
                    nodes.push_back(c.Node);
            }
            RemoveNodes(Self, S, nodes);
        }
    } finish{Self, S, candidates, announced, handlers, markRouted};

    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!candidates[k].Goes)
            continue;
        TTerminatingNode* node = candidates[k].Node;
        // Names the file holds already are not written again.
        if (Self.LoadAndSaveIPNames && HasNames(node) && !NamesSaved(CurrentNodeNames(Self, S), node))
            Self.SaveNodeNames(node);
        if (Self.OnBeforeDeleteTerminatingNode)
            Self.OnBeforeDeleteTerminatingNode(&Self, node);
        announced.push_back(k);
    }
}

} // namespace
