// SPDX-License-Identifier: GPL-3.0-or-later
// Nodes that no packet touches leave: after NodeLifeTime ageing passes once
// no route joins them, or earlier, longest idle first, when there are more
// than MaximumNodes. Every pass is an explicit call of AgeLinkRoutes.

#include "TestFrames.h"
#include "TestSupport.h"

#include "platform/IniFiles.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace testframes;
using namespace testsupport;

constexpr std::uint32_t A = 0x0A000001;  // 10.0.0.1
constexpr std::uint32_t B = 0x0A000002;  // 10.0.0.2

Packet Between(std::uint32_t from, std::uint32_t to)
{
    Packet p;
    p.Source = from;
    p.Dest = to;
    p.SourcePort = 1234;
    p.DestPort = 80;
    return p;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class NodeExpiry : public ::testing::Test {
protected:
    void SetUp() override
    {
        varno.NodeNamesFile = scratch.File("Nodes.ini");
        varno.AllowRanges.push_back(AnyRule());
        varno.OnAfterAddTerminatingNode = [this](TObject*, TTerminatingNode* n) { Log.push_back("add " + n->IPAddress()); };
        varno.OnAfterAddLinkRoute = [this](TObject*, TLinkRoute* r) {
            Log.push_back("add route " + r->SourceNode()->IPAddress() + " - " + r->DestNode()->IPAddress());
        };
        varno.OnBeforeDeleteLinkRoute = [this](TObject*, TLinkRoute* r) {
            Log.push_back("delete route " + r->SourceNode()->IPAddress() + " - " + r->DestNode()->IPAddress());
        };
        varno.OnBeforeDeleteTerminatingNode = [this](TObject* sender, TTerminatingNode* n) {
            EXPECT_EQ(sender, &varno);
            // Still listed, and still found, during its event.
            const int at = varno.FindTerminatingNode(n->IPAddress());
            EXPECT_TRUE(at >= 0 && varno.NodeList()[std::size_t(at)].get() == n) << n->IPAddress();
            Log.push_back("delete " + n->IPAddress());
        };
    }

    std::vector<std::string> Addresses() const
    {
        std::vector<std::string> out;
        for (const auto& node : varno.NodeList())
            out.push_back(node->IPAddress());
        return out;
    }

    ScratchDir scratch;
    TVarno varno;
    std::vector<std::string> Log;
};

// A to B at the given passes (0: before the first), then passes up to Passes.
struct LifeCase {
    const char* Name;
    int LifeTime;
    std::vector<int> PacketsAt;
    int Passes;
    int GoneAt;  // the pass that removes both nodes; 0: they stay
};

class NodeLife : public NodeExpiry, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(NodeLife, IdleNodesWithoutRoutesGoAtTheirPass)
{
    const LifeCase& c = GetParam();
    varno.NodeLifeTime = c.LifeTime;
    for (int pass = 0; pass <= c.Passes; ++pass) {
        Log.clear();
        if (pass > 0) {
            varno.AgeLinkRoutes();
            EXPECT_EQ(varno.CurrentStamp(), pass);
        }
        if (std::find(c.PacketsAt.begin(), c.PacketsAt.end(), pass) != c.PacketsAt.end())
            Feed(varno, Between(A, B));
        std::vector<std::string> nodeEvents;
        std::copy_if(Log.begin(), Log.end(), std::back_inserter(nodeEvents),
                     [](const std::string& e) { return e.starts_with("delete 1"); });
        if (c.GoneAt > 0 && pass == c.GoneAt) {
            // In list order, once their route has gone.
            EXPECT_EQ(nodeEvents, (std::vector<std::string>{"delete 10.0.0.1", "delete 10.0.0.2"}));
            EXPECT_TRUE(varno.RouteList().empty());
            EXPECT_TRUE(varno.NodeList().empty()) << "pass " << pass;
            EXPECT_EQ(varno.FindTerminatingNode("10.0.0.1"), -1);
        } else if (c.GoneAt == 0 || pass < c.GoneAt) {
            EXPECT_TRUE(nodeEvents.empty()) << "pass " << pass;
            EXPECT_EQ(Addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"})) << "pass " << pass;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, NodeLife, ::testing::ValuesIn(std::vector<LifeCase>{
    {"TouchedWithinItsLifetimeStays", 10, {0}, 9, 0},
    {"IdleForItsLifetimeGoes", 10, {0}, 10, 10},
    {"ALaterPacketStartsItsLifetimeAgain", 10, {0, 6}, 16, 16},
    {"ARouteKeepsItsNodesBeyondTheirLifetime", 2, {0}, 5, 5},
    {"LifetimeZeroKeepsNodes", 0, {0}, 40, 0},
}), [](const auto& info) { return std::string(info.param.Name); });

TEST_F(NodeExpiry, AnExpiredHostComesBackAsANewNodeWithItsEvents)
{
    varno.NodeLifeTime = 6;
    Feed(varno, Between(A, B));
    for (int pass = 0; pass < 6; ++pass)
        varno.AgeLinkRoutes();
    ASSERT_TRUE(varno.NodeList().empty());

    // Frames through the flow memory, which knew the old nodes, and text
    // through RecordTraffic.
    for (int way = 0; way < 2; ++way) {
        Log.clear();
        if (way == 0)
            Feed(varno, Between(A, B));
        else
            varno.RecordTraffic(&varno, "10.0.0.1", "10.0.0.2", 1, 40, 1234, 80);
        EXPECT_EQ(Log, (std::vector<std::string>{"add 10.0.0.1", "add 10.0.0.2", "add route 10.0.0.1 - 10.0.0.2"}))
            << "way " << way;
        ASSERT_EQ(Addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
        EXPECT_EQ(varno.NodeList()[0]->Stamp(), varno.CurrentStamp());
        EXPECT_EQ(varno.FindTerminatingNode("10.0.0.2"), 1);
        ASSERT_EQ(varno.RouteList().size(), 1u);
        EXPECT_EQ(varno.RouteList()[0]->TotalPacketAmount(), 1);
        EXPECT_EQ(varno.FindLinkRoute(varno.NodeList()[0].get(), varno.NodeList()[1].get()), 0);
        for (int pass = 0; pass < 6; ++pass)
            varno.AgeLinkRoutes();
        EXPECT_TRUE(varno.NodeList().empty());
    }
}

TEST_F(NodeExpiry, AnExpiredNodesAddressLeavesTheNameQueryQueue)
{
    // The name-query timer is a Qt timer; it never fires here, so the queue
    // keeps what it is given.
    static int argc = 1;
    static char name[] = "component_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        static QCoreApplication app(argc, argv);
    constexpr std::uint32_t C = 0x0A000003;  // 10.0.0.3
    varno.SetNameResolution(true);
    varno.NodeLifeTime = 2;
    varno.NameQueryQueue.push_back("192.0.2.9");  // queued by someone else, no node
    Feed(varno, Between(A, B));
    // Their route holds A and B for its five periods; C talks to itself
    // later and stays.
    for (int pass = 0; pass < 4; ++pass)
        varno.AgeLinkRoutes();
    Feed(varno, Between(C, C));
    ASSERT_EQ(varno.NameQueryQueue,
              (std::deque<std::string>{"192.0.2.9", "10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    varno.AgeLinkRoutes();
    ASSERT_EQ(Addresses(), std::vector<std::string>{"10.0.0.3"});
    EXPECT_EQ(varno.NameQueryQueue, (std::deque<std::string>{"192.0.2.9", "10.0.0.3"}));
}

// Names saved when a node leaves, or not.
struct NamesCase {
    const char* Name;
    bool LoadAndSave;
    const char* CustomName;  // set by the user before the node leaves
    const char* FileBefore;  // null: no file
    const char* FileAfter;   // null: no file
};

class NodeNamesOnExpiry : public NodeExpiry, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(NodeNamesOnExpiry, SavedBeforeTheNodeGoes)
{
    const NamesCase& c = GetParam();
    if (c.FileBefore)
        std::ofstream(varno.NodeNamesFile, std::ios::binary) << c.FileBefore;
    varno.LoadAndSaveIPNames = c.LoadAndSave;
    varno.NodeLifeTime = 5;
    Feed(varno, Between(A, A));
    varno.NodeList()[0]->SetCustomName(c.CustomName);
    Log.clear();
    varno.OnBeforeDeleteLinkRoute = nullptr;
    varno.OnBeforeDeleteTerminatingNode = [this](TObject*, TTerminatingNode*) {
        Log.push_back(std::filesystem::exists(varno.NodeNamesFile) ? ReadText(varno.NodeNamesFile) : "no file");
    };
    for (int pass = 0; pass < 5; ++pass)
        varno.AgeLinkRoutes();
    ASSERT_TRUE(varno.NodeList().empty());
    const std::string after = c.FileAfter ? c.FileAfter : "no file";
    EXPECT_EQ(Log, std::vector<std::string>{after}) << "the names are in the file during the event";
    EXPECT_EQ(std::filesystem::exists(varno.NodeNamesFile) ? ReadText(varno.NodeNamesFile) : "no file", after);
}

INSTANTIATE_TEST_SUITE_P(, NodeNamesOnExpiry, ::testing::ValuesIn(std::vector<NamesCase>{
    {"NamedNodeIsSaved", true, "printer", nullptr,
     "[10.0.0.1]\nCustom Name=printer\nIP Name=\nUNC Name=\nMacAddress=\n"},
    {"NamelessNodeWritesNothing", true, "", nullptr, nullptr},
    {"NamesAlreadyThereAreNotWrittenAgain", true, "",
     "[10.0.0.1]\r\nCustom Name=printer\r\n", "[10.0.0.1]\r\nCustom Name=printer\r\n"},
    {"NothingWrittenWhenNamesAreOff", false, "printer", nullptr, nullptr},
}), [](const auto& info) { return std::string(info.param.Name); });

// Six hosts in three pairs with different idle times, then one pass under a
// bound: H1-H2 idle 8 and H3-H4 idle 7, both without routes now; H5-H6 idle
// 1 with their route.
struct BoundCase {
    const char* Name;
    int MaximumNodes;
    std::vector<std::string> Removed;  // the pass's events, in order
    std::vector<std::string> Kept;
    std::vector<std::string> Back;  // the events of a packet from H5 to H6 afterwards
};

class NodeBound : public NodeExpiry, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(NodeBound, LongestIdleGoFirstThoseWithoutRoutesBeforeThoseWith)
{
    const BoundCase& c = GetParam();
    varno.NodeLifeTime = 0;
    varno.MaximumNodes = 0;
    const std::uint32_t h = 0xC0A80000;  // 192.168.0.x
    Feed(varno, Between(h + 1, h + 2));
    varno.AgeLinkRoutes();
    Feed(varno, Between(h + 3, h + 4));
    for (int pass = 2; pass <= 7; ++pass)
        varno.AgeLinkRoutes();
    Feed(varno, Between(h + 5, h + 6));
    ASSERT_EQ(varno.RouteList().size(), 1u);
    ASSERT_EQ(varno.NodeList().size(), 6u);

    varno.MaximumNodes = c.MaximumNodes;
    Log.clear();
    varno.AgeLinkRoutes();
    EXPECT_EQ(Log, c.Removed);
    EXPECT_EQ(Addresses(), c.Kept);
    // The hosts left are found, by text and by their packets, and count on
    // their own route.
    for (std::size_t i = 0; i < c.Kept.size(); ++i)
        EXPECT_EQ(varno.FindTerminatingNode(c.Kept[i]), int(i));
    Log.clear();
    Feed(varno, Between(h + 5, h + 6));
    EXPECT_EQ(Log, c.Back) << "only hosts and routes that went come back";
}

INSTANTIATE_TEST_SUITE_P(, NodeBound, ::testing::ValuesIn(std::vector<BoundCase>{
    {"NoBound", 0, {}, {"192.168.0.1", "192.168.0.2", "192.168.0.3", "192.168.0.4", "192.168.0.5", "192.168.0.6"}, {}},
    {"AtTheBound", 6, {}, {"192.168.0.1", "192.168.0.2", "192.168.0.3", "192.168.0.4", "192.168.0.5", "192.168.0.6"}, {}},
    {"LongestIdle", 4, {"delete 192.168.0.1", "delete 192.168.0.2"},
     {"192.168.0.3", "192.168.0.4", "192.168.0.5", "192.168.0.6"}, {}},
    {"EquallyIdleFirstSeenFirst", 3, {"delete 192.168.0.1", "delete 192.168.0.2", "delete 192.168.0.3"},
     {"192.168.0.4", "192.168.0.5", "192.168.0.6"}, {}},
    {"ThenNodesWithRoutesAndTheirRoutes", 1,
     {"delete route 192.168.0.5 - 192.168.0.6", "delete 192.168.0.1", "delete 192.168.0.2", "delete 192.168.0.3",
      "delete 192.168.0.4", "delete 192.168.0.5"},
     {"192.168.0.6"}, {"add 192.168.0.5", "add route 192.168.0.5 - 192.168.0.6"}},
}), [](const auto& info) { return std::string(info.param.Name); });

TEST_F(NodeExpiry, UnderTheBoundAHostThatTheOthersTalkToStays)
{
    // Equally idle: the leaves, with one route each, go before the hub.
    varno.NodeLifeTime = 0;
    const std::uint32_t hub = 0xC0A80001;
    for (std::uint32_t leaf = 1; leaf <= 3; ++leaf)
        Feed(varno, Between(A + leaf, hub));
    ASSERT_EQ(Addresses(), (std::vector<std::string>{"10.0.0.2", "192.168.0.1", "10.0.0.3", "10.0.0.4"}));
    varno.MaximumNodes = 2;
    Log.clear();
    varno.AgeLinkRoutes();
    EXPECT_EQ(Log, (std::vector<std::string>{"delete route 10.0.0.3 - 192.168.0.1", "delete route 10.0.0.2 - 192.168.0.1",
                                             "delete 10.0.0.2", "delete 10.0.0.3"}));
    EXPECT_EQ(Addresses(), (std::vector<std::string>{"192.168.0.1", "10.0.0.4"}));
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.FindLinkRoute(varno.NodeList()[1].get(), varno.NodeList()[0].get()), 0);
}

TEST_F(NodeExpiry, NodesOfAPacketStayWhileItsHandlersRun)
{
    varno.NodeLifeTime = 1;
    varno.MaximumNodes = 1;
    std::string seen;
    varno.OnTCPNetworkTrafficUpdate = [&](TObject*, const std::string& source, const std::string& dest, int, int,
                                          int, int, const std::string&) {
        varno.DeleteLinkRoute(varno.RouteList()[0].get());
        varno.AgeLinkRoutes();
        varno.AgeLinkRoutes();
        seen = source + " " + dest;  // the texts are the nodes' own
    };
    Feed(varno, Between(A, B));
    EXPECT_EQ(seen, "10.0.0.1 10.0.0.2");
    EXPECT_EQ(Addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    varno.OnTCPNetworkTrafficUpdate = nullptr;
    varno.AgeLinkRoutes();
    EXPECT_TRUE(varno.NodeList().empty());
}

TEST_F(NodeExpiry, ANodeGivenARouteDuringItsEventStays)
{
    varno.NodeLifeTime = 1;
    TTerminatingNode* a = varno.AddTerminatingNode("10.0.0.1");
    TTerminatingNode* b = varno.AddTerminatingNode("10.0.0.2");
    int given = 0;
    varno.OnBeforeDeleteTerminatingNode = [&](TObject*, TTerminatingNode* n) {
        if (n == a && given++ == 0)
            varno.AddLinkRoute(a, b);
    };
    varno.OnBeforeDeleteLinkRoute = nullptr;
    varno.AgeLinkRoutes();
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(Addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(varno.RouteList()[0]->SourceNode(), a);
    // The empty route goes at the next pass, and its nodes with it.
    varno.AgeLinkRoutes();
    EXPECT_TRUE(varno.RouteList().empty());
    EXPECT_TRUE(varno.NodeList().empty());
}

TEST_F(NodeExpiry, ASecondNodeOfAnAddressTakesOverWithItsRoute)
{
    varno.NodeLifeTime = 3;
    varno.AddTerminatingNode("10.0.0.1");
    TTerminatingNode* second = varno.AddTerminatingNode("10.0.0.1");
    TTerminatingNode* b = varno.AddTerminatingNode("10.0.0.2");
    // Traffic keeps the second node and B alive through their route; the
    // first node of the address is idle.
    for (int pass = 0; pass < 3; ++pass) {
        varno.AgeLinkRoutes();
        if (pass == 0)
            varno.AddLinkRoute(second, b);
        varno.RouteList()[0]->AddTraffic(1, 2, 1, 40);
    }
    ASSERT_EQ(varno.NodeList().size(), 2u);
    EXPECT_EQ(varno.NodeList()[0].get(), second);
    EXPECT_EQ(varno.FindTerminatingNode("10.0.0.1"), 0);
    EXPECT_EQ(varno.FindLinkRoute(second, b), 0);
    Log.clear();
    Feed(varno, Between(A, B));
    EXPECT_EQ(Log, std::vector<std::string>{}) << "the packet finds the hosts and their route";
    EXPECT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->TotalPacketAmount(), 4);
}

} // namespace
