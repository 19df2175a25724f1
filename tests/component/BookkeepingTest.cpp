// SPDX-License-Identifier: GPL-3.0-or-later
// Hosts and host pairs: event order, the route window through the component's
// ageing, route removal and the node names file.

#include "TestFrames.h"
#include "TestSupport.h"

#include "capture/Snoop.h"
#include "platform/IniFiles.h"
#include "platform/Paths.h"
#include "platform/Threads.h"
#include "tests/capture/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <map>
#include <functional>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

using namespace testframes;
using namespace testsupport;

constexpr std::uint32_t A = 0x0A000001;  // 10.0.0.1
constexpr std::uint32_t B = 0x0A000002;  // 10.0.0.2
constexpr std::uint32_t C = 0x0A000003;  // 10.0.0.3

Packet Between(std::uint32_t from, std::uint16_t fromPort, std::uint32_t to, std::uint16_t toPort, int payload = 0)
{
    Packet p;
    p.Source = from;
    p.Dest = to;
    p.SourcePort = fromPort;
    p.DestPort = toPort;
    p.PayloadLength = payload;
    return p;
}

// A UDP datagram to port 4242, which the live tests' capture filter takes.
Packet Datagram(std::uint32_t from, std::uint32_t to)
{
    Packet p = Between(from, 1234, to, 4242);
    p.Protocol = kUDP;
    return p;
}

class Bookkeeping : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No names file unless a test writes one.
        varno.NodeNamesFile = scratch.File("Nodes.ini");
        varno.AllowRanges.push_back(AnyRule());
        rec.Attach(varno);
    }

    ScratchDir scratch;
    TVarno varno;
    Recorder rec;
};

TEST_F(Bookkeeping, NewHostsThenTheirRouteWithItsFirstPacket)
{
    Feed(varno, Between(A, 1234, B, 80, 20));

    ASSERT_EQ(rec.Kinds(), (std::vector<std::string>{"AddNode", "AddNode", "AddRoute", "TCPUpdate"}));
    EXPECT_EQ(rec.Events[0].SourceIP, "10.0.0.1");
    EXPECT_EQ(rec.Events[1].SourceIP, "10.0.0.2");
    EXPECT_EQ(rec.Events[0].Sender, &varno);
    EXPECT_EQ(rec.Events[2].Sender, &varno);
    EXPECT_EQ(rec.Events[2].RoutePackets, 1) << "the route is announced after its first packet is counted";
    EXPECT_EQ(rec.Events[2].RouteBytes, 60);

    ASSERT_EQ(varno.NodeList().size(), 2u);
    const TTerminatingNode* a = varno.NodeList()[0].get();
    const TTerminatingNode* b = varno.NodeList()[1].get();
    EXPECT_TRUE(a->Changed());
    EXPECT_EQ(a->Stamp(), varno.CurrentStamp());
    EXPECT_EQ(varno.FindTerminatingNode("10.0.0.2"), 1);
    EXPECT_EQ(varno.FindTerminatingNode("10.0.0.02"), -1) << "addresses compare as exact text";
    ASSERT_EQ(varno.RouteList().size(), 1u);
    const TLinkRoute* route = varno.RouteList()[0].get();
    EXPECT_EQ(route->SourceNode(), a);
    EXPECT_EQ(route->DestNode(), b);
    EXPECT_EQ(varno.FindLinkRoute(a, b), 0);
    EXPECT_EQ(varno.FindLinkRoute(b, a), 0);
}

// Host texts are the dotted form with no leading zeros, whatever width each
// octet has: the nodes' addresses, and the texts a data event gets without
// a node.
TEST_F(Bookkeeping, HostTextsForOctetsOfEveryWidth)
{
    const auto dotted = [](std::uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
               "." + std::to_string(a & 255);
    };
    const std::uint32_t octets[] = {0, 7, 10, 99, 100, 255};
    std::vector<std::uint32_t> addresses;
    for (std::size_t i = 0; i < std::size(octets); ++i)
        for (std::size_t j = 0; j < std::size(octets); ++j)
            addresses.push_back(octets[i] << 24 | octets[j] << 16 | octets[(i + j) % 6] << 8 |
                                octets[(i + 2 * j + 1) % 6]);
    for (std::size_t k = 0; k + 1 < addresses.size(); k += 2)
        Feed(varno, Between(addresses[k], 1000, addresses[k + 1], 80));
    ASSERT_EQ(varno.NodeList().size(), addresses.size());
    for (std::size_t k = 0; k < addresses.size(); ++k)
        EXPECT_EQ(varno.NodeList()[k]->IPAddress(), dotted(addresses[k]));

    TVarno dataOnly;
    dataOnly.AllowRanges.push_back(AnyRule());
    Recorder data;
    data.Attach(dataOnly, true);
    for (std::size_t k = 0; k + 1 < addresses.size(); k += 2)
        Feed(dataOnly, Between(addresses[k + 1], 80, addresses[k], 1000, 5));
    // Each frame: its data event, then its update event with the same texts.
    ASSERT_EQ(data.Events.size(), addresses.size());
    EXPECT_TRUE(dataOnly.NodeList().empty());
    for (std::size_t e = 0; e < data.Events.size(); ++e) {
        EXPECT_EQ(data.Events[e].Kind, e % 2 ? "TCPUpdate" : "TCPData");
        EXPECT_EQ(data.Events[e].SourceIP, dotted(addresses[e / 2 * 2 + 1])) << "event " << e;
        EXPECT_EQ(data.Events[e].DestIP, dotted(addresses[e / 2 * 2])) << "event " << e;
    }
}

TEST_F(Bookkeeping, RepliesShareTheRouteUnderTheirOwnPortPair)
{
    Feed(varno, Between(A, 1234, B, 80));
    rec.Events.clear();
    Feed(varno, Between(B, 80, A, 1234, 100));

    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"TCPUpdate"}));
    ASSERT_EQ(varno.RouteList().size(), 1u);
    const TLinkRoute& route = *varno.RouteList()[0];
    EXPECT_EQ(route.SourceNode()->IPAddress(), "10.0.0.1") << "the first packet's direction stays";
    ASSERT_EQ(route.Total().Count(), 2);
    EXPECT_EQ(route.Total().Item(0).SourcePort, 1234);
    EXPECT_EQ(route.Total().Item(1).SourcePort, 80);
    EXPECT_EQ(route.Total().Item(1).DestPort, 1234);
    EXPECT_EQ(route.Total().Item(1).DataAmount, 140);
    EXPECT_EQ(route.TotalPacketAmount(), 2);
}

TEST_F(Bookkeeping, PacketToItselfMakesOneNodeAndALoopRoute)
{
    Feed(varno, Between(A, 5000, A, 5001));
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"AddNode", "AddRoute", "TCPUpdate"}));
    ASSERT_EQ(varno.NodeList().size(), 1u);
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->SourceNode(), varno.NodeList()[0].get());
    EXPECT_EQ(varno.RouteList()[0]->DestNode(), varno.NodeList()[0].get());
}

// Packets find their hosts by address; nodes added by hand must be found the
// same way when their text is the packets' form, and only then.
TEST_F(Bookkeeping, PacketsUseHandAddedNodesWithTheirExactText)
{
    TTerminatingNode* padded = varno.AddTerminatingNode("010.000.000.001");
    TTerminatingNode* plain = varno.AddTerminatingNode("10.0.0.2");
    varno.AddTerminatingNode("10.0.0.2");  // a second node of that address is never found
    rec.Events.clear();

    Feed(varno, Between(A, 1234, B, 80));
    ASSERT_EQ(rec.Kinds(), (std::vector<std::string>{"AddNode", "AddRoute", "TCPUpdate"}));
    EXPECT_EQ(rec.Events[0].SourceIP, "10.0.0.1");
    EXPECT_EQ(rec.Events[2].SourceIP, "10.0.0.1");
    EXPECT_EQ(rec.Events[2].DestIP, "10.0.0.2");
    ASSERT_EQ(varno.NodeList().size(), 4u);
    const TLinkRoute& route = *varno.RouteList()[0];
    EXPECT_NE(route.SourceNode(), padded);
    EXPECT_EQ(route.SourceNode(), varno.NodeList()[3].get());
    EXPECT_EQ(route.DestNode(), plain);
    EXPECT_EQ(varno.FindTerminatingNode("10.0.0.1"), 3);

    // Texts of every length the dotted form can take.
    const std::vector<std::pair<std::uint32_t, std::string>> texts{
        {0x00000000, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"}, {0x0A630964, "10.99.9.100"}};
    for (const auto& [address, text] : texts) {
        rec.Events.clear();
        Feed(varno, Between(address, 1, address, 2));
        ASSERT_FALSE(rec.Events.empty());
        EXPECT_EQ(rec.Events.back().SourceIP, text);
        EXPECT_EQ(rec.Events.back().DestIP, text);
        EXPECT_GE(varno.FindTerminatingNode(text), 0) << text;
    }
}

TEST_F(Bookkeeping, RouteRemovedAtTheFifthAgeingAfterItsLastPacket)
{
    Feed(varno, Between(A, 1234, B, 80));
    Feed(varno, Between(A, 1234, C, 80));
    varno.AgeLinkRoutes();
    Feed(varno, Between(A, 1234, C, 80));  // keeps A-C one period longer
    rec.Events.clear();

    for (int age = 2; age <= 4; ++age)
        varno.AgeLinkRoutes();
    EXPECT_EQ(varno.RouteList().size(), 2u) << "after four ageings both routes are still there";
    EXPECT_TRUE(rec.Events.empty());

    TLinkRoute* ab = varno.RouteList()[0].get();
    varno.OnBeforeDeleteLinkRoute = [&](TObject* sender, TLinkRoute* route) {
        Event e = Recorder::Make("DeleteRoute", sender);
        e.Object = route;
        rec.Events.push_back(e);
        // Still listed and intact during the event.
        EXPECT_EQ(varno.FindLinkRoute(route->SourceNode(), route->DestNode()), 0);
        EXPECT_EQ(route->Slot(TLinkRoute::SlotCount - 1).Count(), 0);
        EXPECT_EQ(route->TotalPacketAmount(), 0);
    };
    varno.AgeLinkRoutes();
    ASSERT_EQ(rec.Kinds(), (std::vector<std::string>{"DeleteRoute"}));
    EXPECT_EQ(rec.Events[0].Object, ab);
    EXPECT_EQ(rec.Events[0].Sender, &varno);
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->DestNode()->IPAddress(), "10.0.0.3");
    EXPECT_EQ(varno.FindLinkRoute(varno.NodeList()[0].get(), varno.NodeList()[1].get()), -1);

    varno.AgeLinkRoutes();
    EXPECT_TRUE(varno.RouteList().empty());
    EXPECT_EQ(varno.NodeList().size(), 3u) << "nodes outlive their routes";

    // The same hosts talk again: a new route, no new node.
    rec.Attach(varno);
    rec.Events.clear();
    Feed(varno, Between(B, 80, A, 1234));
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"AddRoute", "TCPUpdate"}));
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->SourceNode()->IPAddress(), "10.0.0.2");
}

TEST_F(Bookkeeping, AgeingRemovesManyRoutesInListOrder)
{
    // 300 hosts talk to one server; every third one talks again a period later.
    const std::uint32_t server = 0xC0A80001;
    for (std::uint32_t i = 0; i < 300; ++i)
        Feed(varno, Between(0x0A010000 + i, 1000, server, 80));
    varno.AgeLinkRoutes();
    for (std::uint32_t i = 0; i < 300; i += 3)
        Feed(varno, Between(server, 80, 0x0A010000 + i, 1000));
    for (int age = 2; age <= 4; ++age)
        varno.AgeLinkRoutes();

    // Node LinkRoutes lists that hold a dying route lose it.
    TTerminatingNode* serverNode = varno.NodeList()[1].get();
    for (const auto& r : varno.RouteList())
        serverNode->LinkRoutes().push_back(r.get());

    std::vector<const void*> deleted;
    varno.OnBeforeDeleteLinkRoute = [&](TObject*, TLinkRoute* r) { deleted.push_back(r); };
    std::vector<const void*> expected;
    for (size_t i = varno.RouteList().size(); i-- > 0;)
        if (i % 3 != 0)
            expected.push_back(varno.RouteList()[i].get());
    varno.AgeLinkRoutes();

    EXPECT_EQ(deleted, expected) << "announced from the last route to the first";
    ASSERT_EQ(varno.RouteList().size(), 100u);
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_NE(varno.RouteList()[i], nullptr);
        EXPECT_EQ(varno.RouteList()[i]->SourceNode()->IPAddress(), IPToStr(0x0A010000 + std::uint32_t(3 * i)));
        EXPECT_EQ(varno.FindLinkRoute(varno.RouteList()[i]->SourceNode(), serverNode), int(i));
    }
    EXPECT_EQ(serverNode->LinkRoutes().size(), 100u);
    EXPECT_TRUE(serverNode->Changed());
}

// A handler that looks around while one pass removes several routes sees
// whole lists: every route announced before is gone from the route list,
// from every node's LinkRoutes and from the look-up, while the route being
// announced and the one that stays are still there.
TEST_F(Bookkeeping, EachAgedOutRouteIsGoneBeforeTheNextIsAnnounced)
{
    Feed(varno, Between(A, 1, B, 2));
    Feed(varno, Between(A, 1, C, 2));
    Feed(varno, Between(C, 1, C, 2));  // talks again later and stays
    Feed(varno, Between(B, 1, C, 2));
    varno.AgeLinkRoutes();
    Feed(varno, Between(C, 1, C, 2));
    for (int age = 2; age <= 4; ++age)
        varno.AgeLinkRoutes();
    ASSERT_EQ(varno.RouteList().size(), 4u);

    // Each end lists its routes, and a bystander lists them all.
    TTerminatingNode* bystander = varno.AddTerminatingNode("printer");
    for (const auto& r : varno.RouteList()) {
        r->SourceNode()->LinkRoutes().push_back(r.get());
        if (r->DestNode() != r->SourceNode())
            r->DestNode()->LinkRoutes().push_back(r.get());
        bystander->LinkRoutes().push_back(r.get());
    }
    TLinkRoute* stays = varno.RouteList()[2].get();

    struct Gone {
        const TLinkRoute* Route;
        const TTerminatingNode* X;
        const TTerminatingNode* Y;
    };
    std::vector<Gone> gone;
    std::vector<std::size_t> listed;
    varno.OnBeforeDeleteLinkRoute = [&](TObject*, TLinkRoute* route) {
        const auto& routes = varno.RouteList();
        listed.push_back(routes.size());
        EXPECT_EQ(std::count(routes.begin(), routes.end(), nullptr), 0) << "announcement " << gone.size();
        const int at = varno.FindLinkRoute(route->SourceNode(), route->DestNode());
        ASSERT_GE(at, 0);
        EXPECT_EQ(routes[std::size_t(at)].get(), route);
        const int stayAt = varno.FindLinkRoute(stays->SourceNode(), stays->DestNode());
        ASSERT_GE(stayAt, 0);
        EXPECT_EQ(routes[std::size_t(stayAt)].get(), stays);
        for (const Gone& g : gone) {
            EXPECT_EQ(std::count_if(routes.begin(), routes.end(), [&](const auto& r) { return r.get() == g.Route; }), 0);
            for (const auto& n : varno.NodeList()) {
                const auto& links = std::as_const(*n).LinkRoutes();
                EXPECT_EQ(std::count(links.begin(), links.end(), g.Route), 0) << n->IPAddress();
            }
            EXPECT_EQ(varno.FindLinkRoute(g.X, g.Y), -1);
        }
        gone.push_back({route, route->SourceNode(), route->DestNode()});
    };
    varno.AgeLinkRoutes();

    EXPECT_EQ(listed, (std::vector<std::size_t>{4, 3, 2}));
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0].get(), stays);
    for (const auto& n : varno.NodeList()) {
        const auto& links = std::as_const(*n).LinkRoutes();
        for (const TLinkRoute* r : links)
            EXPECT_EQ(r, stays) << n->IPAddress();
    }
    EXPECT_EQ(std::as_const(*bystander).LinkRoutes().size(), 1u);
}

// Without a handler to watch, the routes that age out leave the indexes all
// together at the end of the pass. However a route was found (by its hosts'
// addresses, by hosts named by other text, or under ends a user moved), it
// must be gone from every look-up afterwards, and the routes that stay must
// still be found. Few routes, and more than the removal looks ahead.
TEST_F(Bookkeeping, AgeingWithoutAHandlerForgetsEveryRouteItRemoves)
{
    for (const std::uint32_t clients : {2u, 100u}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        TVarno v;
        v.NodeNamesFile = scratch.File("Nodes.ini");
        v.AllowRanges.push_back(AnyRule());
        const std::uint32_t server = 0xC0A80001;
        const auto client = [](std::uint32_t i) { return 0x0A010000 + i; };
        const auto node = [&v](const std::string& address) {
            const int i = v.FindTerminatingNode(address);
            return i < 0 ? nullptr : v.NodeList()[std::size_t(i)].get();
        };
        for (std::uint32_t i = 0; i < clients; ++i)
            Feed(v, Between(client(i), 1000, server, 80));
        v.RecordTraffic(&v, "printer", "scanner", 1, 60, 1, 2);
        Feed(v, Between(A, 1, B, 2));
        Feed(v, Between(C, 1, C, 2));
        // A user points the A-B route at C.
        v.RouteList()[clients + 1]->SetDestNode(node("10.0.0.3"));
        TTerminatingNode* serverNode = node("192.168.0.1");
        ASSERT_NE(serverNode, nullptr);
        for (const auto& r : v.RouteList())
            serverNode->LinkRoutes().push_back(r.get());
        serverNode->SetChanged(false);

        v.AgeLinkRoutes();
        // Every third client talks again, a period later.
        for (std::uint32_t i = 0; i < clients; i += 3)
            Feed(v, Between(server, 80, client(i), 1000));
        for (int age = 2; age <= 5; ++age)
            v.AgeLinkRoutes();

        const std::size_t kept = (clients + 2) / 3;
        ASSERT_EQ(v.RouteList().size(), kept);
        for (std::size_t i = 0; i < kept; ++i) {
            TTerminatingNode* c = node(IPToStr(client(std::uint32_t(3 * i))));
            EXPECT_EQ(v.RouteList()[i]->SourceNode(), c);
            EXPECT_EQ(v.FindLinkRoute(c, serverNode), int(i));
        }
        for (std::uint32_t i = 1; i < clients; i += 3)
            EXPECT_EQ(v.FindLinkRoute(node(IPToStr(client(i))), serverNode), -1) << IPToStr(client(i));
        EXPECT_EQ(v.FindLinkRoute(node("printer"), node("scanner")), -1);
        EXPECT_EQ(v.FindLinkRoute(node("10.0.0.1"), node("10.0.0.3")), -1);
        EXPECT_EQ(serverNode->LinkRoutes().size(), kept);
        EXPECT_TRUE(serverNode->Changed());

        // The same hosts again: new routes from their first packet on (a
        // route that lingered in an index would count on freed memory).
        Feed(v, Between(client(1), 1000, server, 80));
        v.RecordTraffic(&v, "printer", "scanner", 1, 60, 1, 2);
        Feed(v, Between(A, 1, B, 2));
        ASSERT_EQ(v.RouteList().size(), kept + 3);
        for (std::size_t i = kept; i < kept + 3; ++i)
            EXPECT_EQ(v.RouteList()[i]->TotalPacketAmount(), 1) << "new route " << i;
    }
}

TEST_F(Bookkeeping, HandlerExceptionLeavesTheRestUnagedAndTheListWhole)
{
    Feed(varno, Between(A, 1, B, 2));
    Feed(varno, Between(A, 1, C, 2));
    for (int age = 1; age <= 4; ++age)
        varno.AgeLinkRoutes();
    int calls = 0;
    varno.OnBeforeDeleteLinkRoute = [&](TObject*, TLinkRoute*) {
        if (++calls == 2)
            throw Exception("handler failed");
    };
    EXPECT_THROW(varno.AgeLinkRoutes(), Exception);
    // The last route went; the first raised, stays listed, and is gone next pass.
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->DestNode()->IPAddress(), "10.0.0.2");
    varno.OnBeforeDeleteLinkRoute = nullptr;
    varno.AgeLinkRoutes();
    EXPECT_TRUE(varno.RouteList().empty());
}

TEST_F(Bookkeeping, DeleteLinkRouteAnnouncesAndUnlists)
{
    Feed(varno, Between(A, 1, B, 2));
    Feed(varno, Between(B, 1, C, 2));
    TLinkRoute* first = varno.RouteList()[0].get();
    TTerminatingNode* a = varno.NodeList()[0].get();
    a->LinkRoutes().push_back(first);
    a->SetChanged(false);
    rec.Events.clear();

    varno.DeleteLinkRoute(first);
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"DeleteRoute"}));
    EXPECT_TRUE(a->LinkRoutes().empty());
    EXPECT_TRUE(a->Changed());
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.FindLinkRoute(a, varno.NodeList()[1].get()), -1);

    // A route the component does not hold is not touched.
    TLinkRoute foreign(a, a);
    varno.DeleteLinkRoute(&foreign);
    EXPECT_EQ(rec.Events.size(), 1u);
}

TEST_F(Bookkeeping, RouteWhoseEndsWereMovedIsStillForgotten)
{
    Feed(varno, Between(A, 1, B, 2));
    Feed(varno, Between(C, 1, C, 2));
    // A user re-points the first route at C; it must not linger in any lookup
    // once it is gone (AddressSanitizer would report the freed route).
    varno.RouteList()[0]->SetDestNode(varno.NodeList()[2].get());
    for (int i = 0; i < 5; ++i)
        varno.AgeLinkRoutes();
    ASSERT_TRUE(varno.RouteList().empty());
    rec.Events.clear();
    Feed(varno, Between(A, 1, B, 2));
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"AddRoute", "TCPUpdate"}));
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->TotalPacketAmount(), 1);
}

// Packets between two hosts count on the hosts' own route, also where a
// second node of one of the addresses has a route to the same peer.
TEST_F(Bookkeeping, PacketsCountOnTheHostsRouteBesideASecondNodeOfTheAddress)
{
    Feed(varno, Between(A, 1, B, 2));
    TTerminatingNode* a = varno.NodeList()[0].get();
    TTerminatingNode* b = varno.NodeList()[1].get();
    TTerminatingNode* second = varno.AddTerminatingNode(a->IPAddress());
    TLinkRoute* secondsRoute = varno.AddLinkRoute(b, second);
    ASSERT_EQ(varno.FindLinkRoute(a, b), 0);
    ASSERT_EQ(varno.FindLinkRoute(second, b), 1);

    // New ports: no flow is known, so the packet looks its route up.
    Feed(varno, Between(B, 7, A, 8));
    EXPECT_EQ(varno.RouteList()[0]->TotalPacketAmount(), 2);
    EXPECT_EQ(secondsRoute->TotalPacketAmount(), 0);

    varno.DeleteLinkRoute(varno.RouteList()[0].get());
    EXPECT_EQ(varno.FindLinkRoute(a, b), -1);
    EXPECT_EQ(varno.FindLinkRoute(b, second), 0);
    Feed(varno, Between(A, 1, B, 2));
    ASSERT_EQ(varno.RouteList().size(), 2u);
    EXPECT_EQ(varno.FindLinkRoute(a, b), 1);
    EXPECT_EQ(varno.RouteList()[1]->TotalPacketAmount(), 1);
    EXPECT_EQ(secondsRoute->TotalPacketAmount(), 0);
}

// Many routes made, deleted and remade in a scrambled order: every pair is
// found exactly while its route lives, in both directions.
TEST_F(Bookkeeping, ManyRoutesStayFoundThroughDeletions)
{
    constexpr std::uint32_t Hosts = 60;
    for (std::uint32_t h = 0; h < Hosts; ++h)
        Feed(varno, Between(A + h, 1, A + h, 2));
    std::vector<TTerminatingNode*> nodes;
    for (const auto& n : varno.NodeList())
        nodes.push_back(n.get());
    // A second node of a host's address and a node named by text: their
    // routes are their own, apart from the host's.
    nodes.push_back(varno.AddTerminatingNode(nodes[0]->IPAddress()));
    nodes.push_back(varno.AddTerminatingNode("gateway.example"));
    std::map<std::pair<TTerminatingNode*, TTerminatingNode*>, TLinkRoute*> model;
    for (const auto& r : varno.RouteList())
        model[{r->SourceNode(), r->DestNode()}] = r.get();

    std::mt19937 rng(99);
    for (int step = 0; step < 6000; ++step) {
        TTerminatingNode* x = nodes[rng() % nodes.size()];
        TTerminatingNode* y = nodes[rng() % nodes.size()];
        const auto key = std::less<>{}(x, y) ? std::pair{x, y} : std::pair{y, x};
        if (const auto it = model.find(key); it != model.end() && rng() % 2 == 0) {
            varno.DeleteLinkRoute(it->second);
            model.erase(it);
        } else if (it == model.end()) {
            model[key] = varno.AddLinkRoute(x, y);
        }
        if (step % 500 == 0 || step == 5999) {
            ASSERT_EQ(varno.RouteList().size(), model.size());
            for (TTerminatingNode* p : nodes)
                for (TTerminatingNode* q : nodes) {
                    const auto k = std::less<>{}(p, q) ? std::pair{p, q} : std::pair{q, p};
                    const auto it = model.find(k);
                    const int found = varno.FindLinkRoute(p, q);
                    if (it == model.end()) {
                        ASSERT_EQ(found, -1) << "step " << step;
                    } else {
                        ASSERT_GE(found, 0) << "step " << step;
                        ASSERT_EQ(varno.RouteList()[std::size_t(found)].get(), it->second) << "step " << step;
                    }
                }
        }
    }
}

// Position of the first listed route between the two nodes, either way
// round: what FindLinkRoute has to answer.
int FirstListedRoute(const TVarno& v, const TTerminatingNode* x, const TTerminatingNode* y)
{
    const auto& routes = v.RouteList();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const TLinkRoute* r = routes[i].get();
        if ((r->SourceNode() == x && r->DestNode() == y) || (r->SourceNode() == y && r->DestNode() == x))
            return int(i);
    }
    return -1;
}

struct DuplicateRouteCase {
    const char* name;
    // The two ends; the text of each, when packets can name it.
    std::function<std::pair<TTerminatingNode*, TTerminatingNode*>(TVarno&)> ends;
    const char* xText;
    const char* yText;
};

void PrintTo(const DuplicateRouteCase& c, std::ostream* os) { *os << c.name; }

class DuplicateRouteTest : public Bookkeeping, public testing::WithParamInterface<DuplicateRouteCase> {};

// A pair listed twice is found at its first route; when that one goes, at the
// next one listed; packets count on the route found and make no new one.
TEST_P(DuplicateRouteTest, FirstListedRouteOfAPairIsFound)
{
    const auto& c = GetParam();
    Feed(varno, Between(C, 1, C, 2));  // another route before them
    const auto [x, y] = c.ends(varno);
    TLinkRoute* first = varno.AddLinkRoute(x, y);
    TLinkRoute* second = varno.AddLinkRoute(y, x);
    const auto found = [&] { return varno.FindLinkRoute(x, y); };
    const auto count = [&](TLinkRoute* expected) {
        if (!c.xText)
            return;
        const std::size_t routes = varno.RouteList().size();
        const int before = expected->TotalPacketAmount();
        varno.RecordTraffic(&varno, c.xText, c.yText, 1, 60, 1, 2);
        EXPECT_EQ(varno.RouteList().size(), routes) << "no new route";
        EXPECT_EQ(expected->TotalPacketAmount(), before + 1);
    };

    EXPECT_EQ(found(), 1);
    EXPECT_EQ(varno.FindLinkRoute(y, x), 1);
    count(first);

    varno.DeleteLinkRoute(second);
    EXPECT_EQ(found(), 1) << "the first is still listed";
    count(first);

    TLinkRoute* third = varno.AddLinkRoute(x, y);
    TLinkRoute* fourth = varno.AddLinkRoute(x, y);
    varno.DeleteLinkRoute(first);
    ASSERT_EQ(varno.RouteList()[std::size_t(FirstListedRoute(varno, x, y))].get(), third);
    EXPECT_EQ(found(), FirstListedRoute(varno, x, y)) << "the next listed takes its place";
    count(third);

    varno.DeleteLinkRoute(third);
    EXPECT_EQ(found(), FirstListedRoute(varno, x, y));
    ASSERT_GE(found(), 0);
    EXPECT_EQ(varno.RouteList()[std::size_t(found())].get(), fourth);
    count(fourth);

    varno.DeleteLinkRoute(fourth);
    EXPECT_EQ(found(), -1);
    if (c.xText) {
        varno.RecordTraffic(&varno, c.xText, c.yText, 1, 60, 1, 2);
        EXPECT_EQ(found(), int(varno.RouteList().size()) - 1) << "a new route for the pair";
    }
}

INSTANTIATE_TEST_SUITE_P(Bookkeeping, DuplicateRouteTest, testing::ValuesIn(std::vector<DuplicateRouteCase>{
    {"HostsByAddress",
     [](TVarno& v) {
         return std::pair{v.AddTerminatingNode("10.0.0.1"), v.AddTerminatingNode("10.0.0.2")};
     },
     "10.0.0.1", "10.0.0.2"},
    {"HostsNamedByText",
     [](TVarno& v) { return std::pair{v.AddTerminatingNode("printer"), v.AddTerminatingNode("scanner")}; },
     "printer", "scanner"},
    {"SecondNodesOfAddresses",
     [](TVarno& v) {
         v.AddTerminatingNode("10.0.0.1");
         v.AddTerminatingNode("10.0.0.2");
         return std::pair{v.AddTerminatingNode("10.0.0.1"), v.AddTerminatingNode("10.0.0.2")};
     },
     nullptr, nullptr},
    {"LoopRoute",
     [](TVarno& v) {
         TTerminatingNode* n = v.AddTerminatingNode("10.0.0.1");
         return std::pair{n, n};
     },
     "10.0.0.1", "10.0.0.1"},
}), [](const auto& info) { return std::string(info.param.name); });

// Routes listed, some of them twice or more, deleted, aged out with and
// without a handler, and counted into by packets in a scrambled order: every
// look-up gives the first listed route of its pair, and every packet counts
// there.
TEST_F(Bookkeeping, LookUpsGiveTheFirstListedRouteThroughAnyChange)
{
    // The test keeps its nodes across ageing passes.
    varno.NodeLifeTime = 0;
    constexpr std::uint32_t Hosts = 8;
    std::vector<TTerminatingNode*> nodes;
    std::vector<std::string> texts;  // empty for a node that packets cannot name
    for (std::uint32_t h = 0; h < Hosts; ++h) {
        texts.push_back(IPToStr(A + h));
        nodes.push_back(varno.AddTerminatingNode(texts.back()));
    }
    nodes.push_back(varno.AddTerminatingNode(texts[0]));
    texts.emplace_back();
    texts.push_back("gateway.example");
    nodes.push_back(varno.AddTerminatingNode(texts.back()));

    std::mt19937 rng(7);
    const auto pick = [&] { return std::size_t(rng() % nodes.size()); };
    for (int step = 0; step < 4000; ++step) {
        const std::size_t p = pick(), q = pick();
        TTerminatingNode* x = nodes[p];
        TTerminatingNode* y = nodes[q];
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
            varno.AddLinkRoute(x, y);
            break;
        case 3:
            if (!varno.RouteList().empty())
                varno.DeleteLinkRoute(varno.RouteList()[rng() % varno.RouteList().size()].get());
            break;
        case 4:
        case 5: {
            if (texts[p].empty() || texts[q].empty())
                break;
            const int at = FirstListedRoute(varno, x, y);
            const std::size_t routes = varno.RouteList().size();
            const int before = at < 0 ? 0 : varno.RouteList()[std::size_t(at)]->TotalPacketAmount();
            // Frames go through the component's memory of flows; texts do not.
            if (p < Hosts && q < Hosts && rng() % 2)
                Feed(varno, Between(A + std::uint32_t(p), 1, A + std::uint32_t(q), 2));
            else
                varno.RecordTraffic(&varno, texts[p], texts[q], 1, 60, 1, 2);
            if (at < 0) {
                ASSERT_EQ(varno.RouteList().size(), routes + 1) << "step " << step;
            } else {
                ASSERT_EQ(varno.RouteList().size(), routes) << "step " << step;
                ASSERT_EQ(varno.RouteList()[std::size_t(at)]->TotalPacketAmount(), before + 1) << "step " << step;
            }
            break;
        }
        case 6:
            if (rng() % 2)
                varno.OnBeforeDeleteLinkRoute = nullptr;
            else
                varno.OnBeforeDeleteLinkRoute = [](TObject*, TLinkRoute*) {};
            varno.AgeLinkRoutes();
            break;
        default:
            break;
        }
        for (TTerminatingNode* m : nodes)
            for (TTerminatingNode* n : nodes)
                ASSERT_EQ(varno.FindLinkRoute(m, n), FirstListedRoute(varno, m, n))
                    << "step " << step << ": " << m->IPAddress() << " - " << n->IPAddress();
    }
}

TEST_F(Bookkeeping, UnmatchedPacketsAndDataEventsLeaveNoHosts)
{
    varno.AllowRanges.clear();
    varno.AllowRanges.push_back(Rule("*ANY*", "*ANY*", "*ANY*", "443"));
    Feed(varno, Between(A, 1234, B, 80));
    EXPECT_TRUE(varno.NodeList().empty());
    EXPECT_TRUE(rec.Events.empty());
}

// --- Node names file ---

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(Bookkeeping, NodeNamesAreReadForNewNodes)
{
    // The source file lives under tests/component/data; the test works on a copy.
    std::filesystem::copy_file(VARNO_SOURCE_DIR "/tests/component/data/Nodes.ini", varno.NodeNamesFile);
    Feed(varno, Between(A, 1, B, 2));
    Feed(varno, Between(C, 1, A, 2));

    ASSERT_EQ(varno.NodeList().size(), 3u);
    const TTerminatingNode& a = *varno.NodeList()[0];
    EXPECT_EQ(a.CustomName(), "Printer by the door");
    EXPECT_EQ(a.IPName(), "printer.example.org");
    EXPECT_EQ(a.UNCName(), "PRINTER");
    EXPECT_EQ(a.MacAddress(), "00-1B-21-3C-4D-5E");
    const TTerminatingNode& b = *varno.NodeList()[1];
    EXPECT_EQ(b.CustomName(), "");
    EXPECT_EQ(b.IPName(), "files.example.org");
    EXPECT_EQ(b.UNCName(), "") << "a missing key leaves the name empty";
    const TTerminatingNode& c = *varno.NodeList()[2];
    EXPECT_EQ(c.CustomName(), "") << "10.0.0.30's section is not 10.0.0.3's";
    EXPECT_EQ(c.IPName(), "");
}

TEST_F(Bookkeeping, NodeNamesFileUntouchedWhenNamesAreOff)
{
    std::filesystem::copy_file(VARNO_SOURCE_DIR "/tests/component/data/Nodes.ini", varno.NodeNamesFile);
    const std::string before = ReadFile(varno.NodeNamesFile);
    varno.LoadAndSaveIPNames = false;
    Feed(varno, Between(A, 1, B, 2));
    ASSERT_EQ(varno.NodeList().size(), 2u);
    EXPECT_EQ(varno.NodeList()[0]->CustomName(), "");
    EXPECT_EQ(varno.NodeList()[0]->IPName(), "");
    for (int i = 0; i < 5; ++i)
        varno.AgeLinkRoutes();
    EXPECT_EQ(ReadFile(varno.NodeNamesFile), before);
}

TEST_F(Bookkeeping, ReadingNeverCreatesTheNamesFile)
{
    for (std::uint32_t i = 0; i < 10; ++i)
        Feed(varno, Between(A + i, 1, B + i, 2));
    for (int i = 0; i < 5; ++i)
        varno.AgeLinkRoutes();
    EXPECT_EQ(varno.NodeList().size(), 11u);
    EXPECT_FALSE(std::filesystem::exists(varno.NodeNamesFile));
}

// New nodes read the names file as it is when they appear: created, changed
// in place or replaced, removed, or another file named.
TEST_F(Bookkeeping, NodeNamesFollowTheFileAsItChanges)
{
    const std::string other = scratch.File("Other.ini");
    WriteFile(other, "[10.0.0.6]\nIP Name=from-other\n");
    struct Step {
        const char* What;
        std::function<void()> Change;
        const char* Expected;  // IP Name of the next new node
    };
    const std::vector<Step> steps{
        {"no file yet", [] {}, ""},
        {"created", [&] { WriteFile(varno.NodeNamesFile, "[10.0.0.2]\nIP Name=two\n"); }, "two"},
        {"rewritten in place", [&] { WriteFile(varno.NodeNamesFile, "[10.0.0.3]\nIP Name=three!\n"); }, "three!"},
        {"written by the component's writer",
         [&] { TIniFile(varno.NodeNamesFile).WriteString("10.0.0.4", "IP Name", "four"); }, "four"},
        {"removed", [&] { std::filesystem::remove(varno.NodeNamesFile); }, ""},
        {"another file named", [&] { varno.NodeNamesFile = other; }, "from-other"},
    };
    std::uint32_t host = A;
    for (const Step& step : steps) {
        step.Change();
        Feed(varno, Between(host, 1, host, 2));
        ASSERT_EQ(varno.NodeList().size(), std::size_t(host - A + 1)) << step.What;
        EXPECT_EQ(varno.NodeList().back()->IPName(), step.Expected) << step.What;
        ++host;
    }
}

// Through a live capture the new hosts of one delivery batch share one look
// at the names file: what was written before the frames were sent is seen,
// and so is the component's own save in the middle of a batch.
TEST(LiveNodeNames, NewHostsSeeWritesBeforeTheirFramesAndTheComponentsOwnSaves)
{
    captest::TWatchdog watchdog(30000, "node names through a veth pair");
    captest::TVethPair veth;
    if (!veth.Created())
        GTEST_SKIP() << "cannot create a veth pair here";
    ScratchDir scratch;
    TVarno varno;
    varno.NodeNamesFile = scratch.File("Nodes.ini");
    varno.AllowRanges.push_back(AnyRule());
    WriteFile(varno.NodeNamesFile, "[10.0.0.2]\nIP Name=two\n");

    TSnoop snoop; // enumerates after the pair exists
    snoop.SetAdapterName(veth.A());
    ASSERT_EQ(snoop.AdapterName(), veth.A());
    snoop.Filter = "udp and dst port 4242";
    snoop.OnCapture = [&](TObject* sender, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        varno.SnoopCapture(sender, header, frame);
    };

    // When 10.0.0.1 first appears, its handler names it, saves the name and
    // adds a second node of the address, inside the same delivery batch.
    std::uint64_t batchOfTheSave = 0;
    TTerminatingNode* afterTheSave = nullptr;
    varno.OnAfterAddTerminatingNode = [&](TObject*, TTerminatingNode* node) {
        if (node->IPAddress() != "10.0.0.1" || batchOfTheSave != 0)
            return;
        batchOfTheSave = snoop.DeliveryBatch();
        node->SetIPName("one-saved");
        varno.SaveNodeNames(node);
        afterTheSave = varno.AddTerminatingNode("10.0.0.1");
    };

    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();
    ASSERT_TRUE(veth.SendFromB(Build(Datagram(A, B))));
    ASSERT_TRUE(MainThread::WaitUntil([&] { return varno.NodeList().size() >= 3; }, 10000));
    ASSERT_NE(batchOfTheSave, 0u) << "the frame did not come in a delivery batch";
    ASSERT_NE(afterTheSave, nullptr);
    EXPECT_EQ(afterTheSave->IPName(), "one-saved") << "the save of the same batch";
    const int b = varno.FindTerminatingNode("10.0.0.2");
    ASSERT_GE(b, 0);
    EXPECT_EQ(varno.NodeList()[std::size_t(b)]->IPName(), "two") << "written before the frame was sent";

    // Written by someone else after that batch, before the next frame.
    WriteFile(varno.NodeNamesFile, "[10.0.0.3]\nIP Name=three\n");
    ASSERT_TRUE(veth.SendFromB(Build(Datagram(C, B))));
    ASSERT_TRUE(MainThread::WaitUntil([&] { return varno.FindTerminatingNode("10.0.0.3") >= 0; }, 10000));
    EXPECT_EQ(varno.NodeList().back()->IPAddress(), "10.0.0.3");
    EXPECT_EQ(varno.NodeList().back()->IPName(), "three") << "written before the next batch's frame was sent";
    snoop.Close();
}

// Names are read by the same rules as TIniFile reads them, however odd the file.
TEST_F(Bookkeeping, NodeNamesReadAsTheIniReaderReadsThem)
{
    const std::string longValue(3000, 'v');
    const std::vector<std::string> files{
        "[10.0.0.1]\r\nIP Name=crlf\r\nUNC Name = \"quoted\" \r\n",
        "IP Name=before any section\n[10.0.0.1]\nip name=lower key\nIP NAME=second of the key\n",
        "[10.0.0.9]\nIP Name=x\n[ 10.0.0.1 ]\nCustom Name='single'\n[10.0.0.1]\nIP Name=second section\n",
        "[10.0.0.1\nIP Name=no bracket\n[10.0.0.1]junk\n;IP Name=comment\nUNC Name\nMacAddress==eq\n",
        "[10.0.0.1]\nIP Name=" + longValue + "\nCustom Name=\"unbalanced'\n\n\nUNC Name=  \n",
        "[other]\n[10.0.0.1]\n[10.0.0.1]\nIP Name=after an empty first section\n",
        std::string("[10.0.0.1]\nIP Name=a\0b\nMacAddress=end-without-newline", 53),
    };
    const char* keys[] = {"Custom Name", "IP Name", "UNC Name", "MacAddress"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        WriteFile(varno.NodeNamesFile, files[i]);
        TVarno fresh;
        fresh.NodeNamesFile = varno.NodeNamesFile;
        TTerminatingNode* node = fresh.AddTerminatingNode("10.0.0.1");
        const std::string got[] = {node->CustomName(), node->IPName(), node->UNCName(), node->MacAddress()};
        const TIniFile ini(varno.NodeNamesFile);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(got[k], ini.ReadString("10.0.0.1", keys[k], "")) << "file " << i << ", " << keys[k];
    }
}

TEST_F(Bookkeeping, SaveNodeNamesWritesTheFourKeysInOrder)
{
    WriteFile(varno.NodeNamesFile, "[10.0.0.9]\r\nIP Name=other\r\n");
    Feed(varno, Between(A, 1, B, 2));
    TTerminatingNode* a = varno.NodeList()[0].get();
    a->SetIPName("host-a");
    a->SetMacAddress("02-00-00-00-00-01");
    varno.SaveNodeNames(a);

    EXPECT_EQ(ReadFile(varno.NodeNamesFile), "[10.0.0.9]\r\nIP Name=other\r\n\r\n"
                                             "[10.0.0.1]\r\nCustom Name=\r\nIP Name=host-a\r\nUNC Name=\r\n"
                                             "MacAddress=02-00-00-00-00-01\r\n");
    // A later component reads them back for the same address.
    TVarno again;
    again.NodeNamesFile = varno.NodeNamesFile;
    again.AllowRanges.push_back(AnyRule());
    Feed(again, Between(A, 1, B, 2));
    EXPECT_EQ(again.NodeList()[0]->IPName(), "host-a");
    EXPECT_EQ(again.NodeList()[0]->MacAddress(), "02-00-00-00-00-01");
}

TEST_F(Bookkeeping, SaveNodeNamesReportsAnUnwritableFile)
{
    varno.NodeNamesFile = scratch.File("missing-folder/Nodes.ini");
    Feed(varno, Between(A, 1, B, 2));
    try {
        varno.SaveNodeNames(varno.NodeList()[0].get());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + varno.NodeNamesFile);
    }
}

TEST(BookkeepingDefaults, NamesFileLiesBesideTheExecutable)
{
    TVarno varno;
    EXPECT_EQ(varno.NodeNamesFile, ExeDir() + "Nodes.ini");
}

} // namespace
