// Node names of hosts that arrive through a live capture, where the new hosts
// of one delivery batch share one look at the names file: what was written
// before the frames were sent is seen, and so is the component's own save in
// the middle of a batch.

#include "TestFrames.h"
#include "TestSupport.h"
#include "tests/capture/TestSupport.h"

#include "capture/Snoop.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace testframes;
using namespace testsupport;

constexpr std::uint32_t A = 0x0A000001;  // 10.0.0.1
constexpr std::uint32_t B = 0x0A000002;  // 10.0.0.2
constexpr std::uint32_t C = 0x0A000003;  // 10.0.0.3

std::vector<std::uint8_t> Datagram(std::uint32_t from, std::uint32_t to)
{
    Packet p;
    p.Protocol = kUDP;
    p.Source = from;
    p.Dest = to;
    p.SourcePort = 1234;
    p.DestPort = 4242;
    return Build(p);
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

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
    WriteText(varno.NodeNamesFile, "[10.0.0.2]\nIP Name=two\n");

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
    ASSERT_TRUE(veth.SendFromB(Datagram(A, B)));
    ASSERT_TRUE(MainThread::WaitUntil([&] { return varno.NodeList().size() >= 3; }, 10000));
    ASSERT_NE(batchOfTheSave, 0u) << "the frame did not come in a delivery batch";
    ASSERT_NE(afterTheSave, nullptr);
    EXPECT_EQ(afterTheSave->IPName(), "one-saved") << "the save of the same batch";
    const int b = varno.FindTerminatingNode("10.0.0.2");
    ASSERT_GE(b, 0);
    EXPECT_EQ(varno.NodeList()[std::size_t(b)]->IPName(), "two") << "written before the frame was sent";

    // Written by someone else after that batch, before the next frame.
    WriteText(varno.NodeNamesFile, "[10.0.0.3]\nIP Name=three\n");
    ASSERT_TRUE(veth.SendFromB(Datagram(C, B)));
    ASSERT_TRUE(MainThread::WaitUntil([&] { return varno.FindTerminatingNode("10.0.0.3") >= 0; }, 10000));
    EXPECT_EQ(varno.NodeList().back()->IPAddress(), "10.0.0.3");
    EXPECT_EQ(varno.NodeList().back()->IPName(), "three") << "written before the next batch's frame was sent";
    snoop.Close();
}

} // namespace
