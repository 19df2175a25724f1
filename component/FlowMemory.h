// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What was found for the recent packets of each flow (addresses and ports):
// most packets belong to a flow seen a moment ago, and take one look here
// instead of the range table, two host look-ups, a route look-up and two
// port-pair searches. Each part is used only while it still holds: the match
// while the table and ListFirstRangeMatchOnly are the same and the text entry
// was not taken for another set; the hosts until a node is removed, which
// empties the whole memory; the route while no route was removed since; the
// port-pair positions while the items there still carry the same ports.
//
// Also here: the range table that answers the whole allow-range list at
// once, and the matched ranges of recent sets of matching ranges, by set.

#include "ranges/AllowRangeList.h"
#include "ranges/AllowRangeTable.h"
#include "topography/NetworkTopographyClasses.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The ranges a packet matched: as the update events give them ("1,3,10"),
// and the same numbers read once, for handlers that count by number.
struct TMatchedRanges {
    std::string Text;
    std::vector<int> Numbers;
};

// One set of matching ranges.
struct TMatchText {
    TAllowRangeTable::TWord Set[TAllowRangeTable::MaxWords] = {};
    TMatchedRanges Ranges;
    std::uint32_t Version = 0;  // counts the times the entry was taken for another set
};

struct TFlow {
    TMatchText* Match = nullptr;
    std::uint64_t MatchEpoch = 0;  // 0: nothing known (a table's epoch is at least 2)
    std::uint32_t MatchVersion = 0;
    TTerminatingNode* Source = nullptr;  // null: not yet recorded
    TTerminatingNode* Dest = nullptr;
    TLinkRoute* Route = nullptr;
    std::uint64_t RouteEpoch = 0;
    TLinkRoute::TTrafficHint Hint;
};

class TFlowMemory {
public:
    TFlowMemory();

    // The flow's entry; when it has none, the set's least recently used
    // entry, emptied for it.
    TFlow& FlowFor(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports);
    // The flow's entry, or null; changes nothing.
    const TFlow* KnownFlow(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const;
    // Asks memory for the flow's set and entries.
    void Prefetch(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const;
    // Asks memory for the set's keys only.
    void PrefetchKeys(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const;
    // Forgets every flow: they may name removed nodes.
    void Forget();

    // --- Matching ranges

    // Makes the table follow the list; false when the list is too large for it.
    bool Follow(const TAllowRangeList& Rules) { return FRangeTable.Update(Rules); }
    // Changes whenever what a flow's match holds may have changed.
    std::uint64_t MatchEpoch(bool FirstOnly) const { return FRangeTable.Builds() * 2 + (FirstOnly ? 1 : 0); }
    // The entry for the table's answer (null: no range matches). Only after
    // Follow said yes.
    TMatchText* MatchedText(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                            bool FirstOnly);
    // The same, written to Local: for ranges that must not change while a
    // handler reads them.
    bool MatchedText(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort, bool FirstOnly,
                     TMatchedRanges& Local);

private:
    // Flows by their addresses and ports, four ways to a set: the packets
    // of a thousand interleaved flows rarely push each other out. A set's
    // keys share one cache line; the least recently used way makes room.
    static constexpr std::size_t Ways = 4;
    static constexpr std::size_t SetBits = 11;
    struct alignas(64) TFlowSet {
        std::uint32_t SourceAddr[Ways] = {};
        std::uint32_t DestAddr[Ways] = {};
        std::uint32_t Ports[Ways] = {};  // source port << 16 | destination port
        std::uint32_t Used[Ways] = {};   // FClock at the way's last use
    };
    static std::size_t SetOf(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports);
    static int WayOf(const TFlowSet& Set, std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports);
    // The table's answer, reduced to the lowest rule under FirstOnly; false
    // when no rule matches.
    bool MatchedSet(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort, bool FirstOnly,
                    TAllowRangeTable::TWord* Set);

    // Set aside once: packets never allocate for it.
    std::unique_ptr<TFlowSet[]> FSets;
    std::unique_ptr<TFlow[]> FFlows;  // Ways entries per set
    std::uint32_t FClock = 0;

    TAllowRangeTable FRangeTable;
    std::array<TMatchText, 256> FTexts;
};
