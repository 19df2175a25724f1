// SPDX-License-Identifier: GPL-3.0-or-later
// Asking memory ahead for what the next frames' handling will read, so that
// the frames' waits for memory overlap instead of adding up. Nothing here
// changes anything: everything is looked up afresh and only read, and the
// handling itself decides.

#include "component/FastPath.h"

#include "platform/Prefetch.h"

#include <algorithm>

void TFastPath::LookAhead(int LinkType, const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                          std::size_t Count, std::size_t Hosts) const
{
    if (Hosts < PrepareFromHosts)
        return;
    for (std::size_t first = 0; first < Count; first += PrepareMost)
        Prepare(LinkType, Headers + first, Frames + first, std::min(PrepareMost, Count - first));
}

void TFastPath::Prepare(int LinkType, const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                        std::size_t Count) const
{
    // Each step reads only what the step before asked for.
    struct TAhead {
        std::uint32_t SourceAddr, DestAddr, Ports;
        const TTerminatingNode* Source;
        const TTerminatingNode* Dest;
        const TLinkRoute* Route;
        TLinkRoute::TTrafficHint Hint;
    };
    TAhead ahead[PrepareMost];
    std::size_t n = 0;
    for (std::size_t i = 0; i < Count && i < PrepareMost; ++i) {
        TFrameFlow frame;
        if (!DecodeFrame(LinkType, Headers[i], Frames[i], frame))
            continue;
        TAhead& a = ahead[n++];
        a.SourceAddr = frame.SourceAddr;
        a.DestAddr = frame.DestAddr;
        a.Ports = frame.Ports;
        a.Route = nullptr;
        a.Hint = {};
        FFlows.Prefetch(a.SourceAddr, a.DestAddr, a.Ports);
    }
    // Known flows know their route; the others look up their hosts and
    // their route. Only those ask for the index slots, and read them a step
    // later: memory serves few requests at once, and a known flow never
    // reads them.
    for (std::size_t i = 0; i < n; ++i) {
        TAhead& a = ahead[i];
        a.Source = a.Dest = nullptr;
        const TFlow* flow = FFlows.KnownFlow(a.SourceAddr, a.DestAddr, a.Ports);
        if (flow && flow->Source && flow->RouteEpoch == FIndex.RouteEpoch()) {
            a.Route = flow->Route;
            a.Hint = flow->Hint;
            PrefetchObject(a.Route);
            // Recording the packet stamps both hosts.
            PrefetchObject(flow->Source);
            PrefetchObject(flow->Dest);
            continue;
        }
        FFlows.PrefetchKeys(a.DestAddr, a.SourceAddr, a.Ports << 16 | a.Ports >> 16);
        FIndex.PrefetchNode(a.SourceAddr);
        FIndex.PrefetchNode(a.DestAddr);
        // The route is found by the addresses alone, hosts or no hosts yet.
        FIndex.PrefetchRoute(THostIndex::PairKey(a.SourceAddr, a.DestAddr));
    }
    for (std::size_t i = 0; i < n; ++i) {
        TAhead& a = ahead[i];
        if (a.Route)
            continue;  // a known flow's
        a.Source = FIndex.NodeOf(a.SourceAddr);
        a.Dest = FIndex.NodeOf(a.DestAddr);
        if (a.Source)
            PrefetchObject(a.Source);
        if (a.Dest)
            PrefetchObject(a.Dest);
        const std::uint64_t key = THostIndex::PairKey(a.SourceAddr, a.DestAddr);
        a.Route = FIndex.FindRoute(a.Source, a.Dest, &key);
        if (a.Route)
            PrefetchObject(a.Route);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (const TAhead& a = ahead[i]; a.Route)
            a.Route->PrefetchLists(int(a.Ports >> 16), int(a.Ports & 0xFFFF), a.Hint);
    for (std::size_t i = 0; i < n; ++i)
        if (const TAhead& a = ahead[i]; a.Route)
            a.Route->PrefetchNewestItem(int(a.Ports >> 16), int(a.Ports & 0xFFFF), a.Hint);
}
