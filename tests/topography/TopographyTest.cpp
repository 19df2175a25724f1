// SPDX-License-Identifier: GPL-3.0-or-later
#include "topography/NetworkTopographyClasses.h"
#include "topography/ObjectPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

using PortPair = std::pair<int32_t, int32_t>;

struct Amounts {
    int64_t packets = 0;
    int64_t bytes = 0;
    bool operator==(const Amounts&) const = default;
};

std::map<PortPair, Amounts> ItemsOf(const TTrafficPortList& list)
{
    std::map<PortPair, Amounts> result;
    for (const TTrafficItem& item : list.Items())
        result[{item.SourcePort, item.DestPort}] = {item.PacketAmount, item.DataAmount};
    return result;
}

// Checks the invariants of a route: every pair of Total holds the sum of that
// pair over the five slots, and Total's summary the sum of the slot summaries.
void ExpectWindowConsistent(const TLinkRoute& route)
{
    std::map<PortPair, Amounts> sums;
    Amounts summary;
    for (int s = 0; s < TLinkRoute::SlotCount; ++s) {
        const TTrafficPortList& slot = route.Slot(s);
        Amounts slotItems;
        for (const TTrafficItem& item : slot.Items()) {
            Amounts& a = sums[{item.SourcePort, item.DestPort}];
            a.packets += item.PacketAmount;
            a.bytes += item.DataAmount;
            slotItems.packets += item.PacketAmount;
            slotItems.bytes += item.DataAmount;
        }
        EXPECT_EQ(slotItems, (Amounts{slot.Summary().PacketAmount, slot.Summary().DataAmount}));
        summary.packets += slot.Summary().PacketAmount;
        summary.bytes += slot.Summary().DataAmount;
    }
    const auto total = ItemsOf(route.Total());
    for (const auto& [pair, amounts] : total) {
        const auto it = sums.find(pair);
        EXPECT_EQ(amounts, it == sums.end() ? Amounts{} : it->second)
            << "pair " << pair.first << "->" << pair.second;
    }
    for (const auto& [pair, amounts] : sums)
        EXPECT_TRUE(total.count(pair)) << "pair " << pair.first << "->" << pair.second << " missing in Total";
    EXPECT_EQ(summary, (Amounts{route.TotalPacketAmount(), route.TotalDataAmount()}));
}

// A route and a plain model of its window, driven together: five maps of
// port pairs, oldest first, and the pairs in order of first appearance.
struct TModelledRoute {
    TTerminatingNode a{"10.0.0.1", "", "", ""}, b{"10.0.0.2", "", "", ""};
    TLinkRoute route{&a, &b};
    std::vector<std::map<PortPair, Amounts>> model = std::vector<std::map<PortPair, Amounts>>(TLinkRoute::SlotCount);
    std::vector<PortPair> firstSeen;
    std::map<PortPair, TLinkRoute::TTrafficHint> hints;

    void Age()
    {
        route.Age();
        model.erase(model.begin());
        model.emplace_back();
    }
    // One packet, counted with the pair's hint or without one.
    void Add(PortPair pair, int64_t len, bool withHint)
    {
        if (withHint)
            route.AddTraffic(pair.first, pair.second, 1, len, hints[pair]);
        else
            route.AddTraffic(pair.first, pair.second, 1, len);
        Amounts& m = model.back()[pair];
        m.packets += 1;
        m.bytes += len;
        if (std::find(firstSeen.begin(), firstSeen.end(), pair) == firstSeen.end())
            firstSeen.push_back(pair);
    }
    void ExpectSlotsAsModelled(const std::string& when) const
    {
        for (int s = 0; s < TLinkRoute::SlotCount; ++s)
            ASSERT_EQ(ItemsOf(route.Slot(s)), model[size_t(s)]) << "slot " << s << " " << when;
    }
    // Total lists every pair ever seen, in the order of first appearance.
    void ExpectTotalInFirstSeenOrder() const
    {
        ASSERT_EQ(size_t(route.Total().Count()), firstSeen.size());
        for (size_t i = 0; i < firstSeen.size(); ++i)
            ASSERT_EQ((PortPair{route.Total().Item(int(i)).SourcePort, route.Total().Item(int(i)).DestPort}),
                      firstSeen[i]);
    }
};

TEST(NetworkNode, ConstructionDefaults)
{
    TNetworkNode base;
    EXPECT_TRUE(base.NonTerminating());
    EXPECT_EQ(base.Stamp(), 0);
    EXPECT_EQ(base.CustomName(), "");
    EXPECT_TRUE(base.LinkRoutes().empty());

    TTerminatingNode node("192.168.1.20", "UNC", "00-11-22-33-44-55", "Custom");
    EXPECT_FALSE(node.NonTerminating());
    EXPECT_EQ(node.IPAddress(), "192.168.1.20");
    EXPECT_EQ(node.UNCName(), "UNC");
    EXPECT_EQ(node.MacAddress(), "00-11-22-33-44-55");
    EXPECT_EQ(node.CustomName(), "Custom");
    EXPECT_EQ(node.IPName(), "");
    EXPECT_FALSE(node.Changed());
    EXPECT_EQ(node.Stamp(), 0);
}

TEST(NetworkNode, EachNameIsKeptApartFromTheOthers)
{
    // The query's three names share storage: setting or clearing one must
    // leave the others as they were, in any order.
    using TSetter = void (TTerminatingNode::*)(const std::string&);
    using TGetter = const std::string& (TTerminatingNode::*)() const;
    const std::pair<TSetter, TGetter> names[] = {
        {&TTerminatingNode::SetUNCName, &TTerminatingNode::UNCName},
        {&TTerminatingNode::SetMacAddress, &TTerminatingNode::MacAddress},
        {&TTerminatingNode::SetIPName, &TTerminatingNode::IPName},
        {&TTerminatingNode::SetCustomName, &TTerminatingNode::CustomName},
    };
    for (std::size_t set = 0; set < std::size(names); ++set) {
        TTerminatingNode node("10.0.0.1", "", "", "");
        (node.*names[set].first)("name" + std::to_string(set));
        for (std::size_t other = 0; other < std::size(names); ++other)
            EXPECT_EQ((node.*names[other].second)(), other == set ? "name" + std::to_string(set) : "")
                << "set " << set << ", read " << other;
    }

    TTerminatingNode node("10.0.0.1", "unc", "00-11-22-33-44-55", "custom");
    node.SetIPName("host.example");
    node.SetMacAddress("");
    EXPECT_EQ(node.UNCName(), "unc");
    EXPECT_EQ(node.MacAddress(), "");
    EXPECT_EQ(node.IPName(), "host.example");
    EXPECT_EQ(node.CustomName(), "custom");
    EXPECT_TRUE(std::as_const(node).LinkRoutes().empty());
}

TEST(NetworkNode, RoutesAndNodesDoNotOwnEachOther)
{
    auto a = std::make_unique<TTerminatingNode>("10.0.0.1", "", "", "");
    auto b = std::make_unique<TTerminatingNode>("10.0.0.2", "", "", "");
    auto route = std::make_unique<TLinkRoute>(a.get(), b.get());
    a->LinkRoutes().push_back(route.get());
    b->LinkRoutes().push_back(route.get());

    // Destroying a node leaves the routes it lists alive (AddressSanitizer
    // would catch a freed route below).
    b.reset();
    route->AddTraffic(1, 2, 1, 40);
    EXPECT_EQ(route->TotalPacketAmount(), 1);

    // Destroying a route leaves its nodes alive.
    route.reset();
    a->SetIPName("alive");
    EXPECT_EQ(a->IPName(), "alive");
}

TEST(TrafficPortList, KeepsFirstAppearanceOrderAndSums)
{
    TTrafficPortList list;
    EXPECT_EQ(list.Summary().SourcePort, -1);
    EXPECT_EQ(list.Summary().DestPort, -1);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.IndexOf(-1, -1), -1);

    list.Add(80, 1234, 1, 100);
    list.Add(1234, 80, 1, 60);
    list.Add(80, 1234, 2, 300);
    list.Add(0, 0, 1, 28);

    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf(80, 1234), 0);
    EXPECT_EQ(list.IndexOf(1234, 80), 1);
    EXPECT_EQ(list.IndexOf(0, 0), 2);
    EXPECT_EQ(list.IndexOf(80, 80), -1);
    EXPECT_EQ(list.IndexOf(-1, -1), -1) << "the summary is never among the items";
    EXPECT_EQ(list.Item(0).PacketAmount, 3);
    EXPECT_EQ(list.Item(0).DataAmount, 400);
    EXPECT_EQ(list.Item(1).DataAmount, 60);
    EXPECT_EQ(list.Summary().PacketAmount, 5);
    EXPECT_EQ(list.Summary().DataAmount, 488);
    EXPECT_EQ(list.Summary().SourcePort, -1);
}

TEST(TrafficPortList, ManyPairsStayInOrderAndAreFound)
{
    TTrafficPortList list;
    // Pairs in a scrambled but reproducible order, each added twice.
    std::vector<PortPair> order;
    for (int i = 0; i < 20000; ++i)
        order.emplace_back((i * 7919) % 65536, (i * 104729) % 65536);
    for (int round = 0; round < 2; ++round)
        for (const auto& [s, d] : order)
            list.Add(s, d, 1, 10);
    ASSERT_EQ(size_t(list.Count()), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(list.Item(int(i)).SourcePort, order[i].first);
        EXPECT_EQ(list.Item(int(i)).DestPort, order[i].second);
        EXPECT_EQ(list.IndexOf(order[i].first, order[i].second), int(i));
        EXPECT_EQ(list.Item(int(i)).PacketAmount, 2);
    }
    EXPECT_EQ(list.Summary().PacketAmount, 40000);
}

// Lists of a few pairs are searched item by item and bigger ones through an
// index; a cleared list is reused by the next period. Counts on both sides of
// the switch, refilled after Clear with other pairs, must all stay in order
// and be found, and pairs never added must not be.
TEST(TrafficPortList, RefilledAfterClearAroundTheIndexSwitch)
{
    for (const int pairs : {1, 8, 9, 16, 17, 300}) {
        TTrafficPortList list;
        for (int round = 0; round < 3; ++round) {
            list.Clear();
            std::vector<PortPair> order;
            for (int i = 0; i < pairs; ++i)
                order.emplace_back((i * 31 + round * 7) % 1000, (i * 17 + round) % 3);
            std::sort(order.begin(), order.end());
            order.erase(std::unique(order.begin(), order.end()), order.end());
            std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(pairs * 10 + round)));
            for (const auto& [s, d] : order)
                list.Add(s, d, 1, 10);
            for (const auto& [s, d] : order)
                list.Add(s, d, 1, 5);
            ASSERT_EQ(size_t(list.Count()), order.size()) << pairs << " pairs, round " << round;
            for (size_t i = 0; i < order.size(); ++i) {
                EXPECT_EQ(list.IndexOf(order[i].first, order[i].second), int(i)) << pairs << " pairs";
                EXPECT_EQ(list.Item(int(i)).SourcePort, order[i].first);
                EXPECT_EQ(list.Item(int(i)).DataAmount, 15);
            }
            EXPECT_EQ(list.IndexOf(order[0].first, 5), -1);
            EXPECT_EQ(list.IndexOf(order[0].second, order[0].first + 1000), -1);
            EXPECT_EQ(list.Summary().PacketAmount, int64_t(2 * order.size()));
        }
    }
}

TEST(LinkRoute, NewRouteHasFiveEmptySlots)
{
    TTerminatingNode a("10.0.0.1", "", "", ""), b("10.0.0.2", "", "", "");
    TLinkRoute route(&a, &b);
    EXPECT_EQ(route.SourceNode(), &a);
    EXPECT_EQ(route.DestNode(), &b);
    EXPECT_FALSE(route.Changed());
    for (int s = 0; s < TLinkRoute::SlotCount; ++s) {
        EXPECT_EQ(route.Slot(s).Count(), 0);
        EXPECT_EQ(route.Slot(s).Summary().PacketAmount, 0);
    }
    EXPECT_THROW(route.Slot(TLinkRoute::SlotCount), std::out_of_range);
    EXPECT_THROW(route.Slot(-1), std::out_of_range);
    EXPECT_EQ(route.TotalPacketAmount(), 0);
    EXPECT_EQ(route.TotalDataAmount(), 0);
}

TEST(LinkRoute, OnePacketLeavesTheWindowAtTheFifthAgeing)
{
    TTerminatingNode a("10.0.0.1", "", "", ""), b("10.0.0.2", "", "", "");
    TLinkRoute route(&a, &b);
    route.AddTraffic(1234, 80, 1, 60);
    EXPECT_TRUE(route.Changed());
    EXPECT_EQ(route.Slot(4).IndexOf(1234, 80), 0);

    for (int age = 1; age <= 4; ++age) {
        route.SetChanged(false);
        route.Age();
        EXPECT_EQ(route.TotalPacketAmount(), 1) << "after ageing " << age;
        EXPECT_EQ(route.TotalDataAmount(), 60) << "after ageing " << age;
        EXPECT_FALSE(route.Changed()) << "an empty oldest slot changes nothing, ageing " << age;
        // The packet's period moves one place towards the oldest.
        EXPECT_EQ(route.Slot(4 - age).Summary().PacketAmount, 1) << "after ageing " << age;
        EXPECT_EQ(route.Slot(4).Count(), 0);
        ExpectWindowConsistent(route);
    }
    route.Age();
    EXPECT_TRUE(route.Changed());
    EXPECT_EQ(route.TotalPacketAmount(), 0);
    EXPECT_EQ(route.TotalDataAmount(), 0);
    ASSERT_EQ(route.Total().Count(), 1) << "Total keeps an aged-out pair";
    EXPECT_EQ(route.Total().Item(0).SourcePort, 1234);
    EXPECT_EQ(route.Total().Item(0).DestPort, 80);
    EXPECT_EQ(route.Total().Item(0).PacketAmount, 0);
    EXPECT_EQ(route.Total().Item(0).DataAmount, 0);
    for (int s = 0; s < TLinkRoute::SlotCount; ++s)
        EXPECT_EQ(route.Slot(s).Count(), 0);
}

TEST(LinkRoute, SamePairInOneOrTwoPeriods)
{
    TTerminatingNode a("10.0.0.1", "", "", ""), b("10.0.0.2", "", "", "");

    TLinkRoute samePeriod(&a, &b);
    samePeriod.AddTraffic(5000, 53, 1, 70);
    samePeriod.AddTraffic(5000, 53, 1, 90);
    ASSERT_EQ(samePeriod.Slot(4).Count(), 1);
    EXPECT_EQ(samePeriod.Slot(4).Item(0).PacketAmount, 2);
    EXPECT_EQ(samePeriod.Slot(4).Item(0).DataAmount, 160);
    ASSERT_EQ(samePeriod.Total().Count(), 1);
    EXPECT_EQ(samePeriod.Total().Item(0).DataAmount, 160);

    TLinkRoute twoPeriods(&a, &b);
    twoPeriods.AddTraffic(5000, 53, 1, 70);
    twoPeriods.Age();
    twoPeriods.AddTraffic(5000, 53, 1, 90);
    ASSERT_EQ(twoPeriods.Slot(3).Count(), 1);
    ASSERT_EQ(twoPeriods.Slot(4).Count(), 1);
    EXPECT_EQ(twoPeriods.Slot(3).Item(0).DataAmount, 70);
    EXPECT_EQ(twoPeriods.Slot(4).Item(0).DataAmount, 90);
    ASSERT_EQ(twoPeriods.Total().Count(), 1);
    EXPECT_EQ(twoPeriods.Total().Item(0).PacketAmount, 2);
    EXPECT_EQ(twoPeriods.Total().Item(0).DataAmount, 160);

    // The first period leaves at the fourth further ageing, the second one later.
    for (int i = 0; i < 4; ++i)
        twoPeriods.Age();
    EXPECT_EQ(twoPeriods.TotalPacketAmount(), 1);
    EXPECT_EQ(twoPeriods.TotalDataAmount(), 90);
    twoPeriods.Age();
    EXPECT_EQ(twoPeriods.TotalPacketAmount(), 0);
}

TEST(LinkRoute, AmountsBeyondThirtyTwoBits)
{
    TTerminatingNode a("10.0.0.1", "", "", ""), b("10.0.0.2", "", "", "");
    TLinkRoute route(&a, &b);
    const int64_t big = 1500LL * 1000 * 1000;  // one period's bytes on a fast link
    for (int period = 0; period < TLinkRoute::SlotCount; ++period) {
        route.AddTraffic(1, 2, 1000000, big);
        if (period + 1 < TLinkRoute::SlotCount)
            route.Age();
    }
    EXPECT_EQ(route.TotalDataAmount(), 5 * big);
    route.Age();
    EXPECT_EQ(route.TotalDataAmount(), 4 * big);
    ExpectWindowConsistent(route);
}

// Many short lives against a plain model of the window, checked after every
// step. A route counted in one period and then again some periods later, or
// only after all its traffic has aged out, or never again, goes through each
// way its periods come to lists of their own; hints go stale on the way.
TEST(LinkRoute, ShortLivesKeepTheWindowAsTheModelSays)
{
    std::mt19937 rng(2718);
    for (int life = 0; life < 1500; ++life) {
        TModelledRoute r;
        const unsigned ageIn8 = 1 + rng() % 7;  // how often a step closes a period
        const int steps = 1 + int(rng() % 20);
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("life " + std::to_string(life) + ", step " + std::to_string(step));
            if (rng() % 8 < ageIn8) {
                r.Age();
            } else {
                const PortPair pair{int32_t(rng() % 3), 53};
                const int64_t len = 20 + rng() % 1481;
                r.Add(pair, len, rng() % 2);
            }
            r.ExpectSlotsAsModelled("");
            ExpectWindowConsistent(r.route);
            r.ExpectTotalInFirstSeenOrder();
        }
    }
}

// A long random run against a plain model of the window.
TEST(LinkRoute, RandomTrafficKeepsTheWindowInvariants)
{
    TModelledRoute r;
    std::mt19937 rng(4242);
    for (int step = 0; step < 3000; ++step) {
        if (rng() % 8 == 0) {
            r.Age();
        } else {
            const PortPair pair{int32_t(rng() % 6), int32_t(rng() % 4)};
            r.Add(pair, 20 + rng() % 1481, false);
        }
        if (step % 50 == 0) {
            r.ExpectSlotsAsModelled("at step " + std::to_string(step));
            ExpectWindowConsistent(r.route);
        }
    }
    r.ExpectTotalInFirstSeenOrder();
}

} // namespace

namespace {

// Room from the pool is aligned, never shared by two live objects (every
// object keeps what was written into it while others come and go), and
// taken back for reuse.
// Until its first period closes, a route's current list and its total hold
// the same pairs, and only the total is searched. Hundreds of pairs (well past
// where lists start an index), counted with and without hints that go stale,
// then periods closing: every slot must still hold what a model says, and
// every pair must be found where it is.
TEST(LinkRoute, ManyPairsBeforeAndAfterTheFirstClose)
{
    TModelledRoute r;
    const TLinkRoute& route = r.route;
    std::mt19937 rng(777);

    const auto check = [&](const char* when) {
        r.ExpectSlotsAsModelled(when);
        for (int s = 0; s < TLinkRoute::SlotCount; ++s) {
            const TTrafficPortList& slot = route.Slot(s);
            for (int i = 0; i < slot.Count(); ++i)
                ASSERT_EQ(slot.IndexOf(slot.Item(i).SourcePort, slot.Item(i).DestPort), i) << when;
        }
        for (int i = 0; i < route.Total().Count(); ++i)
            ASSERT_EQ(route.Total().IndexOf(route.Total().Item(i).SourcePort, route.Total().Item(i).DestPort), i);
        EXPECT_EQ(route.Slot(TLinkRoute::SlotCount - 1).IndexOf(-5, -5), -1);
        ExpectWindowConsistent(route);
    };

    for (int period = 0; period < 8; ++period) {
        for (int step = 0; step < 600; ++step) {
            const PortPair pair{int32_t(rng() % 300), int32_t(53 + rng() % 2)};
            const int64_t len = 20 + rng() % 1481;
            r.Add(pair, len, rng() % 2);
        }
        check(period == 0 ? "before the first close" : "after a close");
        if (period % 3 != 2)
            r.Age();
    }
}

TEST(ObjectPool, HandsOutSeparateAlignedRoomAndTakesItBack)
{
    struct Cell {
        std::uint64_t Words[5];
    };
    TObjectPool pool(sizeof(Cell));
    // Enough objects to span several blocks.
    std::vector<Cell*> live;
    const auto make = [&](std::uint64_t tag) {
        auto* cell = static_cast<Cell*>(pool.Allocate());
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(cell) % alignof(std::max_align_t), 0u);
        for (std::uint64_t& w : cell->Words)
            w = tag;
        live.push_back(cell);
    };
    for (std::uint64_t i = 0; i < 200000; ++i)
        make(i);
    // Free every other one, then fill the gaps again.
    std::vector<Cell*> kept;
    for (size_t i = 0; i < live.size(); ++i) {
        if (i % 2)
            pool.Free(live[i]);
        else
            kept.push_back(live[i]);
    }
    live = kept;
    for (std::uint64_t i = 0; i < 100000; ++i)
        make(1000000 + i);
    std::vector<Cell*> sorted = live;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
        ASSERT_GE(reinterpret_cast<char*>(sorted[i]) - reinterpret_cast<char*>(sorted[i - 1]),
                  std::ptrdiff_t(sizeof(Cell)));
    for (size_t i = 0; i < live.size(); ++i) {
        const std::uint64_t tag = i < 100000 ? 2 * i : 1000000 + (i - 100000);
        for (const std::uint64_t w : live[i]->Words)
            ASSERT_EQ(w, tag) << "object " << i;
    }
    for (Cell* cell : live)
        pool.Free(cell);
}

// The hash indexes of a million hosts live in these: an array grows from the
// heap into mapped memory and on, keeping every entry and adding zeros.
TEST(LargeArray, KeepsEntriesAndAddsZerosAsItGrowsPastAHugePage)
{
    TLargeArray<std::uint64_t> entries;
    const auto value = [](std::size_t i) { return i * 0x9E3779B97F4A7C15ull + 1; };
    std::size_t filled = 0;
    for (const std::size_t count : {std::size_t(64), std::size_t(1000), HugePageSize / 8, HugePageSize / 8 + 1,
                                    3 * HugePageSize / 8 + 5, 8 * HugePageSize / 8}) {
        entries.Grow(count);
        ASSERT_EQ(entries.size(), count);
        if (PoolsUseHugeBlocks && count * 8 >= HugePageSize) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&entries[0]) % HugePageSize, 0u) << count;
        }
        for (std::size_t i = 0; i < filled; ++i)
            ASSERT_EQ(entries[i], value(i)) << "entry " << i << " after growing to " << count;
        for (std::size_t i = filled; i < count; ++i) {
            ASSERT_EQ(entries[i], 0u) << "entry " << i << " after growing to " << count;
            entries[i] = value(i);
        }
        filled = count;
    }
    entries.Clear();
    EXPECT_TRUE(entries.empty());
    entries.Grow(10);
    EXPECT_EQ(entries[9], 0u);
    EXPECT_THROW(entries.Grow(std::size_t(-1) / 4), std::bad_array_new_length);
    EXPECT_EQ(entries.size(), 10u);
}

namespace {

struct TableEntry {
    std::uint64_t Key;
    std::uint64_t Value;  // 0: free slot
};

// Inserts the keys one by one into a linear-probing table that doubles in
// place at half full, with slot = Hash(key) & mask, and then finds each one
// by probing from its home. Some hashes crowd the slots on purpose: runs
// that wrap from the last slot to the first, and one run of every key.
void FillAndFind(const char* Name, std::uint64_t (*Hash)(std::uint64_t), std::size_t Keys)
{
    SCOPED_TRACE(Name);
    TLargeArray<TableEntry> table;
    const auto home = [&](std::uint64_t Key) { return std::size_t(Hash(Key)) & (table.size() - 1); };
    const auto used = [](const TableEntry& Entry) { return Entry.Value != 0; };
    const auto slotOf = [&](std::uint64_t Key) {
        std::size_t slot = home(Key);
        while (used(table[slot]) && table[slot].Key != Key)
            slot = (slot + 1) & (table.size() - 1);
        return slot;
    };
    const auto findsAll = [&](std::size_t Count) {
        std::size_t inUse = 0;
        for (const TableEntry& entry : table)
            inUse += used(entry);
        EXPECT_EQ(inUse, Count);
        for (std::uint64_t key = 0; key < Count; ++key) {
            const TableEntry& entry = table[slotOf(key)];
            if (!used(entry) || entry.Key != key || entry.Value != key + 1) {
                ADD_FAILURE() << "key " << key << " of " << Count << " lost in a table of " << table.size();
                return false;
            }
        }
        return true;
    };
    for (std::uint64_t key = 0; key < Keys; ++key) {
        if ((key + 1) * 2 > table.size()) {
            const std::size_t before = table.size();
            DoubleLinearTable(table, [&](const TableEntry& Entry) { return home(Entry.Key); }, used);
            ASSERT_EQ(table.size(), before == 0 ? 64 : 2 * before);
            if (key < 5000 || table.size() == 2 * HugePageSize / sizeof(TableEntry)) {
                ASSERT_TRUE(findsAll(key)) << "after doubling to " << table.size();
            }
        }
        table[slotOf(key)] = TableEntry{key, key + 1};
    }
    ASSERT_TRUE(findsAll(Keys));
}

std::uint64_t Spread(std::uint64_t Key)
{
    Key = (Key ^ Key >> 30) * 0xBF58476D1CE4E5B9ull;
    Key = (Key ^ Key >> 27) * 0x94D049BB133111EBull;
    return Key ^ Key >> 31;
}
// The last few slots of any size.
std::uint64_t AtTheEnd(std::uint64_t Key) { return ~std::uint64_t(0) - Key % 5; }
// The last slots up to 256; then half of the keys stay below, half move up.
std::uint64_t SplitAtTheEnd(std::uint64_t Key) { return (~std::uint64_t(0) - Key % 5) ^ (Key % 2 ? 0 : 0x100); }
// Either end: every doubling moves half up to the new last slots.
std::uint64_t AtBothEnds(std::uint64_t Key) { return Key % 2 ? ~std::uint64_t(0) - Key % 7 : Key % 3; }
std::uint64_t OneSlot(std::uint64_t) { return 0x5555; }
// Clusters across the table, a few keys on each home.
std::uint64_t Clustered(std::uint64_t Key) { return Spread(Key / 6) ^ (Key % 6 == 5); }

} // namespace

TEST(LinearTable, DoublingInPlaceKeepsEveryKeyFindable)
{
    FillAndFind("spread, past a huge page", Spread, 150000);
    FillAndFind("at the end", AtTheEnd, 1200);
    FillAndFind("split at the end", SplitAtTheEnd, 1200);
    FillAndFind("at both ends", AtBothEnds, 1500);
    FillAndFind("one slot", OneSlot, 700);
    FillAndFind("clustered, past a huge page", Clustered, 150000);
}

// A block of one huge page gets one only when it starts at a huge page's
// boundary, which older kernels do not see to; the room mapped to slide there
// goes back at once, or every block would leave nearly a huge page behind.
TEST(LargeArray, MapsAtAHugePageBoundaryAndKeepsNothingElse)
{
    if (!PoolsUseHugeBlocks)
        GTEST_SKIP() << "pools and large arrays use the ordinary heap in this build";
    const auto mappedKiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0)
                return std::stoul(line.substr(7));
        return 0ul;
    };
    const unsigned long before = mappedKiB();
    ASSERT_GT(before, 0ul);
    for (const std::size_t bytes : {HugePageSize, HugePageSize + 1, 3 * HugePageSize + 4096}) {
        for (int i = 0; i < 16; ++i) {
            auto* memory = static_cast<unsigned char*>(AllocateLarge(bytes));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(memory) % HugePageSize, 0u) << bytes << " bytes";
            memory[0] = 1;
            memory[bytes - 1] = 2;
            FreeLarge(memory, bytes);
        }
    }
    EXPECT_LT(mappedKiB(), before + 256) << "KiB mapped before: " << before;
    EXPECT_THROW((void)AllocateLarge(std::size_t(-1) - 4096), std::bad_alloc);
}

// The kernel's flags of the mapping that holds Address ("hg": asks for huge
// pages), or "?" when no mapping holds it.
std::string MappingFlags(const void* Address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(Address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        // A mapping's first line begins with its range; its fields follow.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2)
            inside = start <= at && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return "?";
}

// A pool's first block comes in pages of the ordinary size, used as needed:
// a picture of a few hosts takes no huge page, which is cleared whole when
// first used. Its later blocks are huge pages at their boundary.
TEST(ObjectPool, OnlyTheBlocksAfterTheFirstAskForHugePages)
{
    if (!PoolsUseHugeBlocks)
        GTEST_SKIP() << "pools and large arrays use the ordinary heap in this build";
    TObjectPool pool(64);
    void* first = pool.Allocate();
    const std::string firstFlags = MappingFlags(first);
    ASSERT_NE(firstFlags, "?");
    EXPECT_EQ(firstFlags.find(" hg "), std::string::npos) << firstFlags;
    // The rest of the first block, then the second's first object.
    for (std::size_t i = 1; i < HugePageSize / 64; ++i)
        (void)pool.Allocate();
    void* second = pool.Allocate();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % HugePageSize, 0u);
    const std::string secondFlags = MappingFlags(second);
    EXPECT_NE(secondFlags.find(" hg "), std::string::npos) << secondFlags;
}

// Routes and hosts come from pools; a class derived from them with room of
// its own is made and destroyed through the base all the same.
TEST(ObjectPool, DerivedClassesOfAnotherSizeComeAndGo)
{
    struct TTaggedNode : TTerminatingNode {
        TTaggedNode() : TTerminatingNode("10.0.0.1", "", "", "") {}
        std::string Tag = std::string(100, 't');
    };
    struct TTaggedRoute : TLinkRoute {
        TTaggedRoute(TTerminatingNode* a, TTerminatingNode* b) : TLinkRoute(a, b) {}
        char Extra[4096] = {};
    };
    std::vector<std::unique_ptr<TTerminatingNode>> nodes;
    std::vector<std::unique_ptr<TLinkRoute>> routes;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000; ++i) {
            if (i % 3 == 0)
                nodes.push_back(std::make_unique<TTaggedNode>());
            else
                nodes.push_back(std::make_unique<TTerminatingNode>("10.0.0." + std::to_string(i % 256), "", "", ""));
            TTerminatingNode* a = nodes.back().get();
            TTerminatingNode* b = nodes[nodes.size() / 2].get();
            if (i % 5 == 0)
                routes.push_back(std::make_unique<TTaggedRoute>(a, b));
            else
                routes.push_back(std::make_unique<TLinkRoute>(a, b));
            routes.back()->AddTraffic(i, 80, 1, 60);
        }
        for (size_t i = 0; i < routes.size(); ++i)
            ASSERT_EQ(routes[i]->TotalPacketAmount(), 1) << i;
        routes.erase(routes.begin(), routes.begin() + long(routes.size() / 2));
        nodes.erase(nodes.begin() + long(nodes.size() / 2) + 1, nodes.end());
        std::erase_if(routes, [&](const std::unique_ptr<TLinkRoute>& r) {
            return std::none_of(nodes.begin(), nodes.end(),
                                [&](const auto& n) { return n.get() == r->SourceNode(); });
        });
    }
}

} // namespace
