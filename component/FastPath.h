// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one seam between the component's algorithms and what exists only for
// speed: the flow memory and the range table (FlowMemory.h), the host and
// host-pair indexes (HostIndex.h), and the look-ahead that asks memory for
// what the next frames' handling will read (Lookahead.cpp). The packet
// handler, the bookkeeping and the ageing call this and nothing behind it;
// each answer is the one the plain algorithm would give.
//
// Only component/ includes this header, and its own tests and fuzzer to
// reach the preparing code with few hosts (PrepareFromHosts).

#include "capture/FrameDecoder.h"
#include "component/FlowMemory.h"
#include "component/HostIndex.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TFastPath {
public:
    // --- Classification

    // The ranges that match the frame, in Ranges; null when none matches.
    // Outer: no event handler is running, so they may be ones that the
    // memory keeps, and the frame's flow is remembered in Flow (null
    // otherwise); else they are written to Local. False when the list is
    // too large for the table: the caller asks each rule itself.
    bool MatchRanges(const TAllowRangeList& Rules, bool FirstOnly, const TFrameFlow& Frame, bool Outer,
                     TMatchedRanges& Local, const TMatchedRanges*& Ranges, TFlow*& Flow);

    // Asks memory ahead for what handling the frames will read, a group of
    // frames at a time, so that their waits for memory overlap. Hosts: the
    // nodes listed.
    void LookAhead(int LinkType, const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                   std::size_t Count, std::size_t Hosts) const;
    // Preparing frames in groups pays only once the hosts no longer fit the
    // processor's caches; until then everything a frame needs is close at
    // hand. The component's own tests lower it to reach the preparing code.
    static inline std::size_t PrepareFromHosts = 32768;
    // At most this many frames are prepared together.
    static constexpr std::size_t PrepareMost = 32;

    // --- Bookkeeping of a packet

    enum class TRecall {
        Nothing,  // look the hosts up
        Hosts,    // the hosts are known; count on their route
        Counted,  // the hosts are known and the packet is counted on their route
    };
    // What the flow, or the flow of the other direction, knows of the
    // packet's hosts and route; counts the packet when its route still
    // stands. Flow: null for the plain way.
    TRecall Recall(TFlow* Flow, const TFrameFlow& Frame, int DataAmount, TTerminatingNode*& Source,
                   TTerminatingNode*& Dest);
    // Counts a packet on Route, remembering it for the flow when given.
    void Count(TFlow* Flow, TLinkRoute* Route, TTerminatingNode* Source, TTerminatingNode* Dest, int SourcePort,
               int DestPort, int PacketAmount, int DataAmount);

    // --- Finding hosts and host pairs (see THostIndex)

    static std::uint64_t PairKey(std::uint32_t X, std::uint32_t Y) { return THostIndex::PairKey(X, Y); }
    int FindNode(std::string_view Address) const { return FIndex.FindNode(Address); }
    TTerminatingNode* NodeOf(std::uint32_t Address) const { return FIndex.NodeOf(Address); }
    bool NodeListed(TTerminatingNode* Node, int Position, const std::uint32_t* Number)
    {
        return FIndex.NodeListed(Node, Position, Number);
    }
    void NodesRemoved(const std::vector<const TTerminatingNode*>& Gone, const THostIndex::TNodes& Nodes,
                      const THostIndex::TRoutes& Routes)
    {
        // Flows first: nothing may name a node once it is gone.
        FFlows.Forget();
        FIndex.NodesRemoved(Gone, Nodes, Routes);
    }
    TLinkRoute* FindRoute(const TTerminatingNode* X, const TTerminatingNode* Y, const std::uint64_t* Key) const
    {
        return FIndex.FindRoute(X, Y, Key);
    }
    void RouteListed(TLinkRoute* Route, const std::uint64_t* Key) { FIndex.RouteListed(Route, Key); }
    void RouteUnlisted(TLinkRoute* Route) { FIndex.RouteUnlisted(Route); }
    void RoutesUnlisted(const THostIndex::TRoutes& Routes) { FIndex.RoutesUnlisted(Routes); }
    void Clear() { FIndex.Clear(); }

private:
    void Prepare(int LinkType, const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                 std::size_t Count) const;

    TFlowMemory FFlows;
    THostIndex FIndex;
};
