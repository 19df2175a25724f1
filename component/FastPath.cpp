// SPDX-License-Identifier: GPL-3.0-or-later
#include "component/FastPath.h"

bool TFastPath::MatchRanges(const TAllowRangeList& Rules, bool FirstOnly, const TFrameFlow& Frame, bool Outer,
                            TMatchedRanges& Local, const TMatchedRanges*& Ranges, TFlow*& Flow)
{
    Flow = nullptr;
    if (!FFlows.Follow(Rules))
        return false;
    const int sourcePort = Frame.SourcePort();
    const int destPort = Frame.DestPort();
    if (!Outer) {
        // A handler still reads the outer frame's ranges: this one gets its own.
        const bool any = FFlows.MatchedText(Frame.SourceAddr, Frame.DestAddr, sourcePort, destPort, FirstOnly, Local);
        Ranges = any ? &Local : nullptr;
        return true;
    }
    Flow = &FFlows.FlowFor(Frame.SourceAddr, Frame.DestAddr, Frame.Ports);
    const std::uint64_t epoch = FFlows.MatchEpoch(FirstOnly);
    if (Flow->MatchEpoch != epoch || (Flow->Match && Flow->Match->Version != Flow->MatchVersion)) {
        TMatchText* match = FFlows.MatchedText(Frame.SourceAddr, Frame.DestAddr, sourcePort, destPort, FirstOnly);
        Flow->Match = match;
        Flow->MatchVersion = match ? match->Version : 0;
        Flow->MatchEpoch = epoch;
    }
    Ranges = Flow->Match ? &Flow->Match->Ranges : nullptr;
    return true;
}

TFastPath::TRecall TFastPath::Recall(TFlow* Flow, const TFrameFlow& Frame, int DataAmount,
                                     TTerminatingNode*& Source, TTerminatingNode*& Dest)
{
    if (!Flow)
        return TRecall::Nothing;
    // A flow's hosts, once known, stay its hosts: removing a node forgets
    // every flow. The first packet of a flow whose other direction is known
    // has that flow's hosts, swapped, and its route.
    const TFlow* known = Flow;
    const bool reverse = !Flow->Source;
    if (reverse) {
        known = FFlows.KnownFlow(Frame.DestAddr, Frame.SourceAddr, Frame.Ports << 16 | Frame.Ports >> 16);
        if (!known || !known->Source)
            return TRecall::Nothing;
    }
    Source = reverse ? known->Dest : known->Source;
    Dest = reverse ? known->Source : known->Dest;
    if (known->RouteEpoch != FIndex.RouteEpoch())
        return TRecall::Hosts;
    if (reverse) {
        Flow->Route = known->Route;
        Flow->RouteEpoch = known->RouteEpoch;
        Flow->Source = Source;
        Flow->Dest = Dest;
    }
    Flow->Route->AddTraffic(Frame.SourcePort(), Frame.DestPort(), 1, DataAmount, Flow->Hint);
    return TRecall::Counted;
}

void TFastPath::Count(TFlow* Flow, TLinkRoute* Route, TTerminatingNode* Source, TTerminatingNode* Dest,
                      int SourcePort, int DestPort, int PacketAmount, int DataAmount)
{
    if (!Flow) {
        Route->AddTraffic(SourcePort, DestPort, PacketAmount, DataAmount);
        return;
    }
    // Kept before any event: a handler may remove the route, which the
    // epoch then tells.
    Flow->Hint = {};
    Route->AddTraffic(SourcePort, DestPort, PacketAmount, DataAmount, Flow->Hint);
    Flow->Source = Source;
    Flow->Dest = Dest;
    Flow->Route = Route;
    Flow->RouteEpoch = FIndex.RouteEpoch();
}
