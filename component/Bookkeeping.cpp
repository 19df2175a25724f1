// SPDX-License-Identifier: GPL-3.0-or-later
// Hosts and host pairs: every recorded packet makes sure that both hosts
// exist as terminating nodes and that the pair exists as a link route, and
// adds the packet to the route's current period. Ageing and node expiry are
// in Ageing.cpp, the node names file in NodeNames.cpp.
//
// The lists are found in through the fast path's indexes, which answer as a
// walk from the first position would: the first node of an address, the
// first route of a pair.

#include "component/VarnoComponent.h"

#include "component/VarnoState.h"

#include "ranges/IPRanges.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

namespace {

// Counts RecordTraffic calls running while it lives.
struct TRecording {
    int& Count;
    explicit TRecording(int& c) : Count(c) { ++Count; }
    ~TRecording() { --Count; }
};

void Touch(const TVarnoState& S, TTerminatingNode* Node)
{
    Node->SetStamp(S.CurrentStamp);
    Node->SetChanged(true);
}

// AddTerminatingNode, with the address's number when its text is the
// packets' dotted form (null otherwise), so it is not parsed again.
TTerminatingNode* AddNode(TVarno& Self, TVarnoState& S, const std::string& Address, const std::uint32_t* Number)
{
    auto node = std::make_unique<TTerminatingNode>(Address, "", "", "");
    // A node made without a packet starts its life now too.
    node->SetStamp(S.CurrentStamp);
    if (Self.LoadAndSaveIPNames)
        Self.LoadNodeNames(node.get());
    TTerminatingNode* result = node.get();
    S.NodeList.push_back(std::move(node));
    // An address is queued with its first node only, so no host is ever
    // queried twice; hosts named by NodeNamesFile need no query.
    const bool firstOfAddress = S.Fast.NodeListed(result, int(S.NodeList.size() - 1), Number);
    if (firstOfAddress && Self.NameResolution() && result->IPName().empty() && result->UNCName().empty())
        Self.NameQueryQueue.push_back(Address);
    if (Self.OnAfterAddTerminatingNode)
        Self.OnAfterAddTerminatingNode(&Self, result);
    return result;
}

TTerminatingNode* NodeFor(TVarno& Self, TVarnoState& S, const std::string& Address)
{
    const int i = Self.FindTerminatingNode(Address);
    return i < 0 ? Self.AddTerminatingNode(Address) : S.NodeList[std::size_t(i)].get();
}

TTerminatingNode* NodeFor(TVarno& Self, TVarnoState& S, std::uint32_t Address)
{
    TTerminatingNode* node = S.Fast.NodeOf(Address);
    return node ? node : AddNode(Self, S, IPToStr(Address), &Address);
}

TLinkRoute* ListRoute(TVarnoState& S, TTerminatingNode* First, TTerminatingNode* Second, const std::uint64_t* Key)
{
    auto route = std::make_unique<TLinkRoute>(First, Second);
    TLinkRoute* result = route.get();
    S.RouteList.push_back(std::move(route));
    S.Fast.RouteListed(result, Key);
    return result;
}

// Counts the packet on the route between the two nodes, creating it if new,
// and announces a new route once its first packet is counted. Key: the
// nodes' address pair key when the packet's addresses give it; null to find
// out. Flow: where the fast path keeps what was found, or null.
void CountOnRoute(TVarno& Self, TVarnoState& S, TTerminatingNode* Source, TTerminatingNode* Dest, int PacketAmount,
                  int DataAmount, int SourcePort, int DestPort, TFlow* Flow, const std::uint64_t* Key)
{
    TLinkRoute* route = S.Fast.FindRoute(Source, Dest, Key);
    const bool created = !route;
    if (created)
        route = ListRoute(S, Source, Dest, Key);
    S.Fast.Count(Flow, route, Source, Dest, SourcePort, DestPort, PacketAmount, DataAmount);
    if (created && Self.OnAfterAddLinkRoute)
        Self.OnAfterAddLinkRoute(&Self, route);
}

} // namespace

// ---------------------------------------------------------------------------
// Recording traffic

void TVarno::RecordTraffic(TObject* /*Sender*/, const std::string& SourceIP, const std::string& DestIP,
                           int PacketAmount, int DataAmount, int SourcePort, int DestPort)
{
    TRecording recording(F->Recording);
    TTerminatingNode* source = NodeFor(*this, *F, SourceIP);
    Touch(*F, source);
    TTerminatingNode* dest = NodeFor(*this, *F, DestIP);
    Touch(*F, dest);
    CountOnRoute(*this, *F, source, dest, PacketAmount, DataAmount, SourcePort, DestPort, nullptr, nullptr);
}

void RecordPacket(TVarno& Self, TVarnoState& S, const TFrameFlow& Frame, int DataAmount, TFlow* Flow,
                  TTerminatingNode*& Source, TTerminatingNode*& Dest)
{
    // RecordTraffic's steps, with the hosts found by address; a flow that
    // knows them, and its route, saves the look-ups.
    const TFastPath::TRecall recalled = S.Fast.Recall(Flow, Frame, DataAmount, Source, Dest);
    if (recalled == TFastPath::TRecall::Nothing)
        Source = NodeFor(Self, S, Frame.SourceAddr);
    Touch(S, Source);
    if (recalled == TFastPath::TRecall::Nothing)
        Dest = NodeFor(Self, S, Frame.DestAddr);
    Touch(S, Dest);
    if (recalled == TFastPath::TRecall::Counted)
        return;
    const std::uint64_t key = TFastPath::PairKey(Frame.SourceAddr, Frame.DestAddr);
    CountOnRoute(Self, S, Source, Dest, 1, DataAmount, Frame.SourcePort(), Frame.DestPort(), Flow, &key);
}

// ---------------------------------------------------------------------------
// Nodes

int TVarno::FindTerminatingNode(std::string_view Address) const { return F->Fast.FindNode(Address); }

TTerminatingNode* TVarno::AddTerminatingNode(const std::string& Address)
{
    std::uint32_t number;
    return AddNode(*this, *F, Address, ParseIPText(Address, number) ? &number : nullptr);
}

// ---------------------------------------------------------------------------
// Routes

int TVarno::FindLinkRoute(const TTerminatingNode* X, const TTerminatingNode* Y) const
{
    const TLinkRoute* route = F->Fast.FindRoute(X, Y, nullptr);
    if (!route)
        return -1;
    for (std::size_t i = 0; i < F->RouteList.size(); ++i)
        if (F->RouteList[i].get() == route)
            return int(i);
    return -1;
}

TLinkRoute* TVarno::AddLinkRoute(TTerminatingNode* First, TTerminatingNode* Second)
{
    return ListRoute(*F, First, Second, nullptr);
}

void TVarno::DeleteLinkRoute(TLinkRoute* Route)
{
    const auto listed = [this, Route] {
        return std::find_if(F->RouteList.begin(), F->RouteList.end(),
                            [Route](const std::unique_ptr<TLinkRoute>& r) { return r.get() == Route; });
    };
    // A route that is not ours is left to whoever owns it.
    if (listed() == F->RouteList.end())
        return;
    if (OnBeforeDeleteLinkRoute)
        OnBeforeDeleteLinkRoute(this, Route);
    // The handler may have changed the list: look the route up again. A
    // route no longer listed was deleted, and destroyed, by the handler.
    if (const auto again = listed(); again != F->RouteList.end())
        DropLinkRoute(*F, again);
}

void DropLinkRoute(TVarnoState& S, std::vector<std::unique_ptr<TLinkRoute>>::iterator Position)
{
    const std::unique_ptr<TLinkRoute> route = std::move(*Position);
    S.RouteList.erase(Position);
    RemoveFromNodeLinkRoutes(S, {route.get()});
    S.Fast.RouteUnlisted(route.get());
}

void RemoveFromNodeLinkRoutes(TVarnoState& S, const std::vector<const TLinkRoute*>& Routes)
{
    if (Routes.empty())
        return;
    // The set is made once a node turns out to list a route: the component
    // lists none itself, and a pass may remove a million routes.
    std::optional<std::unordered_set<const TLinkRoute*>> dying;
    for (const auto& node : S.NodeList) {
        // Read through the const accessor first: asking an empty node for
        // its list to change would give it one.
        if (std::as_const(*node).LinkRoutes().empty())
            continue;
        if (!dying)
            dying.emplace(Routes.begin(), Routes.end());
        auto& links = node->LinkRoutes();
        const auto kept =
            std::remove_if(links.begin(), links.end(), [&](const TLinkRoute* r) { return dying->count(r) != 0; });
        if (kept != links.end()) {
            links.erase(kept, links.end());
            node->SetChanged(true);
        }
    }
}
