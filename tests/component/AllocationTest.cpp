// SPDX-License-Identifier: GPL-3.0-or-later
// The handler runs for every captured frame: a frame that matches no range,
// and a repeat of traffic already recorded, must not allocate. Counts the
// allocations of this program while the handler runs.

#include "TestFrames.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace testframes;

struct Frame {
    std::vector<std::uint8_t> Bytes;
    pcap_pkthdr Header{};
};

Frame Make(const Packet& p, size_t capLen = 68)
{
    Frame f;
    f.Bytes = Build(p);
    f.Header.caplen = std::uint32_t(std::min(capLen, f.Bytes.size()));
    f.Header.len = std::uint32_t(f.Bytes.size());
    return f;
}

TEST(HandlerAllocation, CounterSeesAllocations)
{
    EXPECT_GE(CountAllocations([] { delete new std::string(100, 'x'); }), 1);
}

TEST(HandlerAllocation, UnmatchedAndIgnoredFramesAllocateNothing)
{
    TVarno varno;
    varno.ListFirstRangeMatchOnly = false;
    // Rules that walk every kind of list but want port 9 somewhere.
    varno.AllowRanges.push_back(std::make_unique<TAllowRange>("a", "*ANY*", "*ANY*", "*ANY*", "9", ""));
    varno.AllowRanges.push_back(
        std::make_unique<TAllowRange>("b", "10.0.0.0-10.255.255.255,192.168.1.*", "*ANY*", "9,1024-2048", "*ANY*", ""));
    varno.AllowRanges.push_back(std::make_unique<TAllowRange>("c", "172.16.0.1", "10.0.0.2", "*ANY*", "*ANY*", ""));
    int events = 0;
    varno.OnTCPNetworkTrafficUpdate = [&](TObject*, const std::string&, const std::string&, int, int, int, int,
                                          const std::string&) { ++events; };
    varno.OnUDPNetworkTrafficUpdate = varno.OnTCPNetworkTrafficUpdate;

    std::vector<Frame> frames;
    for (const std::uint8_t protocol : {kTCP, kUDP, std::uint8_t(1)}) {
        Packet p;
        p.Protocol = protocol;
        p.PayloadLength = 200;
        frames.push_back(Make(p));
        frames.push_back(Make(p, 40));
        frames.push_back(Make(p, 20));
    }
    Packet ipv6;
    ipv6.EtherType = 0x86DD;
    frames.push_back(Make(ipv6));

    const long allocations = CountAllocations([&] {
        for (int round = 0; round < 100; ++round)
            for (const Frame& f : frames)
                varno.HandleFrame(&f.Header, f.Bytes.data());
    });
    EXPECT_EQ(events, 0);
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(varno.NodeList().empty());
}

TEST(HandlerAllocation, RepeatedTrafficOfAKnownPairAllocatesNothing)
{
    TVarno varno;
    varno.LoadAndSaveIPNames = false;
    varno.ListFirstRangeMatchOnly = false;
    for (int i = 0; i < 3; ++i)
        varno.AllowRanges.push_back(std::make_unique<TAllowRange>("any", "*ANY*", "*ANY*", "*ANY*", "*ANY*", ""));
    long bytes = 0;
    varno.OnTCPNetworkTrafficUpdate = [&](TObject*, const std::string&, const std::string&, int, int amount, int,
                                          int, const std::string&) { bytes += amount; };
    Packet p;
    p.Source = 0xC0A80164;  // 192.168.1.100: the longest texts still fit in place
    p.Dest = 0xC0A801C8;
    p.PayloadLength = 1000;
    const Frame first = Make(p);
    std::swap(p.Source, p.Dest);
    std::swap(p.SourcePort, p.DestPort);
    const Frame reply = Make(p);
    varno.HandleFrame(&first.Header, first.Bytes.data());
    varno.HandleFrame(&reply.Header, reply.Bytes.data());

    const long allocations = CountAllocations([&] {
        for (int i = 0; i < 1000; ++i) {
            varno.HandleFrame(&first.Header, first.Bytes.data());
            varno.HandleFrame(&reply.Header, reply.Bytes.data());
        }
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(bytes, 2002 * 1040);
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->TotalPacketAmount(), 2002);
}

// The same, when the handler has forgotten the flow in between (traffic of
// many other flows pushed it out): the pair is found again in its route, whose
// lists hold it already and must not grow for it.
TEST(HandlerAllocation, AKnownPairAfterManyOtherFlowsAllocatesNothing)
{
    TVarno varno;
    varno.LoadAndSaveIPNames = false;
    varno.AllowRanges.push_back(std::make_unique<TAllowRange>("any", "*ANY*", "*ANY*", "*ANY*", "*ANY*", ""));
    Packet p;
    p.Source = 0xC0A80164;  // 192.168.1.100
    p.Dest = 0xC0A801C8;
    const Frame known = Make(p);
    std::vector<Frame> others;
    for (std::uint32_t i = 0; i < 50000; ++i) {
        p.Source = 0x0B000000 + i;  // 11.0.0.0 on
        others.push_back(Make(p));
    }
    varno.HandleFrame(&known.Header, known.Bytes.data());
    for (int round = 0; round < 3; ++round) {
        for (const Frame& f : others)
            varno.HandleFrame(&f.Header, f.Bytes.data());
        EXPECT_EQ(CountAllocations([&] { varno.HandleFrame(&known.Header, known.Bytes.data()); }), 0)
            << "round " << round;
    }
    const int host = varno.FindTerminatingNode("192.168.1.100");
    ASSERT_GE(host, 0);
    const TLinkRoute* route = nullptr;
    for (const auto& r : varno.RouteList())
        if (r->SourceNode() == varno.NodeList()[std::size_t(host)].get())
            route = r.get();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->TotalPacketAmount(), 4);
    EXPECT_EQ(route->Total().Count(), 1);
}

// A new pair asks memory for room in the total's items and, past a few
// pairs, for a larger index. Whichever fails, the route is as it was: every
// pair found where it was, the sums untouched, the new pair absent. Once
// memory is there again the pair is counted once, and found afterwards.
TEST(RouteAllocation, AFailedAllocationForANewPairChangesNothing)
{
    int failures = 0;
    // 8 pairs: the ninth starts the index; 32: the 33rd grows it.
    for (const int before : {8, 32}) {
        for (long failing = 1; failing <= 2; ++failing) {
            SCOPED_TRACE(std::to_string(before) + " pairs before, allocation " + std::to_string(failing) + " fails");
            TTerminatingNode a("10.0.0.1", "", "", ""), b("10.0.0.2", "", "", "");
            TLinkRoute route(&a, &b);
            const TTrafficPortList& newest = route.Slot(TLinkRoute::SlotCount - 1);
            for (int port = 0; port < before; ++port) {
                TLinkRoute::TTrafficHint fresh;
                route.AddTraffic(port, 80, 1, 100, fresh);
            }
            TLinkRoute::TTrafficHint hint;
            FailAllocation(failing);
            try {
                route.AddTraffic(before, 80, 1, 100, hint);
            } catch (const std::bad_alloc&) {
                ++failures;
            }
            FailAllocation(0);
            ASSERT_EQ(route.Total().Count(), before);
            EXPECT_EQ(route.TotalPacketAmount(), before);
            EXPECT_EQ(route.Total().IndexOf(before, 80), -1);
            for (int port = 0; port < before; ++port)
                ASSERT_EQ(route.Total().IndexOf(port, 80), port);

            route.AddTraffic(before, 80, 1, 100, hint);
            route.AddTraffic(before, 80, 1, 100);
            ASSERT_EQ(route.Total().Count(), before + 1);
            EXPECT_EQ(route.Total().IndexOf(before, 80), before);
            EXPECT_EQ(route.Total().Item(before).PacketAmount, 2);
            EXPECT_EQ(route.TotalPacketAmount(), before + 2);
            EXPECT_EQ(newest.Count(), before + 1);
        }
    }
    EXPECT_EQ(failures, 4) << "each of the two allocations was made to fail once";
}

// A route's periods get lists of their own only when traffic comes after a
// close: the closed period a copy of the total, the current one a list.
// Closing allocates nothing, and should that first traffic's memory fail, it
// is not counted and nothing has changed. (How many of those allocations
// pass through the global heap depends on the build: each one that does
// fails once.)
TEST(RouteAllocation, AFailedFirstTrafficAfterACloseChangesNothing)
{
    int failures = 0;
    for (long failing = 1; failing <= 8; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        TTerminatingNode a("10.0.0.1", "", "", ""), b("10.0.0.2", "", "", "");
        TLinkRoute route(&a, &b);
        for (int port = 0; port < 20; ++port)
            route.AddTraffic(port, 53, 1, 70);
        FailAllocation(1);
        route.Age();  // would throw if it allocated
        FailAllocation(failing);
        bool counted = true;
        try {
            route.AddTraffic(7, 53, 1, 70);
        } catch (const std::bad_alloc&) {
            counted = false;
        }
        FailAllocation(0);
        if (!counted) {
            ++failures;
            EXPECT_EQ(route.Slot(TLinkRoute::SlotCount - 1).Count(), 0);
            EXPECT_EQ(route.Slot(TLinkRoute::SlotCount - 2).Count(), 20);
            EXPECT_EQ(route.Total().Item(7).PacketAmount, 1);
            EXPECT_EQ(route.TotalDataAmount(), 20 * 70);
            route.AddTraffic(7, 53, 1, 70);
        }
        const TTrafficPortList& previous = route.Slot(TLinkRoute::SlotCount - 2);
        ASSERT_EQ(previous.Count(), 20);
        EXPECT_EQ(previous.Summary().DataAmount, 20 * 70);
        EXPECT_EQ(previous.IndexOf(19, 53), 19);
        EXPECT_EQ(previous.Item(7).PacketAmount, 1);
        ASSERT_EQ(route.Slot(TLinkRoute::SlotCount - 1).Count(), 1);
        EXPECT_EQ(route.Total().Item(7).PacketAmount, 2);
        EXPECT_EQ(route.TotalDataAmount(), 21 * 70);
        if (counted)
            break;
    }
    EXPECT_GE(failures, 1) << "the copy of the total's items comes from the heap in every build";
}

} // namespace
