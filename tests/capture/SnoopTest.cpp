// SPDX-License-Identifier: GPL-3.0-or-later
// The capture component on real adapters: loopback traffic sent by the
// tests, veth and tun interfaces created (and removed) by them, the "any"
// pseudo-device, and an unprivileged second process.

#include "TestSupport.h"

#include "capture/CaptureHelper.h"
#include "capture/Snoop.h"
#include "platform/Application.h"
#include "platform/Threads.h"
#include "tests/support/ProgramCopies.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

using namespace captest;

namespace {

// Drives TSnoop on live adapters. Each case picks an adapter and a filter, opens the capture, and
// produces traffic with test sockets, a hand-made frame, a tun write or a child process. It then
// waits on the main thread with WaitFor or WaitUntil and checks what the OnCapture handler
// received, usually through a TCaptureLog. Decode and CapturedPayload turn a logged frame into
// addresses, ports and payload bytes, using the same header helpers the component's users rely on.
// Filters narrow each capture to the test's own ports, so other traffic on the machine does not
// reach the log. Watchdogs bound calls that could hang.
const std::string kLoopback = "lo";

// One decoded IPv4 packet of the log.
struct Decoded {
    std::string source, dest;
    std::uint16_t sourcePort = 0, destPort = 0;
    int totalLength = 0;
    int protocol = 0;
    std::uint8_t tcpFlags = 0;
    // Zero when the decoder set no payload pointer, that is for neither TCP nor UDP, or when the
    // Get*Data call left it unset.
    int payloadOffset = 0; // from the start of the frame
    // Length the headers claim; it can exceed what the snapshot holds, which CapturedPayload
    // clamps.
    std::int32_t payloadLength = 0;
    // Return value of GetTCPData or GetUDPData; a SYN without data leaves it false.
    bool payloadResult = false;
};

// Reads the Ethernet, IPv4 and TCP or UDP headers in place over the captured bytes. It throws
// instead of reading past a short frame, so a bad capture fails the test rather than crashing it.
Decoded Decode(const TCapturedPacket& p)
{
    // Called before each deeper header is read, with the size up to the end of that header: 14 for
    // Ethernet, 20 for IPv4 without options, then 20 for TCP or 8 for UDP.
    const auto tooShort = [&](size_t needed) {
        if (p.Bytes.size() < needed)
            throw std::runtime_error("captured frame too short to decode: " + std::to_string(p.Bytes.size()));
    };
    tooShort(14 + 20);
    const auto* frame = reinterpret_cast<PETHERNET_HDR>(p.Bytes.data());
    PIP_HDR ip = nullptr;
    // Non-IPv4 frames throw, so callers must filter to IPv4 traffic before decoding.
    if (!GetIPHeader(frame, &ip))
        throw std::runtime_error("not an IPv4 frame");
    Decoded d;
    d.source = IPToStr(ntohl(ip->SourceAddress));
    d.dest = IPToStr(ntohl(ip->DestAddress));
    d.totalLength = ntohs(ip->TotalLength);
    d.protocol = ip->Protocol;
    const std::uint8_t* payload = nullptr;
    PTCP_HDR tcp = nullptr;
    PUDP_HDR udp = nullptr;
    // Protocols other than TCP and UDP keep zero ports and no payload.
    if (GetTCPHeader(ip, &tcp)) {
        tooShort(14 + 20 + 20);
        d.sourcePort = ntohs(tcp->SourcePort);
        d.destPort = ntohs(tcp->DestPort);
        d.tcpFlags = tcp->ControlFlags;
        d.payloadResult = GetTCPData(ip, tcp, &payload, &d.payloadLength);
    } else if (GetUDPHeader(ip, &udp)) {
        tooShort(14 + 20 + 8);
        d.sourcePort = ntohs(udp->SourcePort);
        d.destPort = ntohs(udp->DestPort);
        d.payloadResult = GetUDPData(ip, udp, &payload, &d.payloadLength);
    }
    // The offset is measured from the frame start, so it can be compared with header sizes and
    // with Len.
    d.payloadOffset = payload ? int(payload - p.Bytes.data()) : 0;
    return d;
}

// The payload bytes that lie within the captured part of the frame.
std::vector<std::uint8_t> CapturedPayload(const TCapturedPacket& p, const Decoded& d)
{
    // Clamping both ends keeps a snapshot shorter than the headers from producing a reversed
    // range. A negative claimed length counts as zero.
    const size_t from = std::min(size_t(d.payloadOffset), p.Bytes.size());
    const size_t to = std::min(p.Bytes.size(), from + size_t(std::max<std::int32_t>(d.payloadLength, 0)));
    return {p.Bytes.begin() + std::ptrdiff_t(from), p.Bytes.begin() + std::ptrdiff_t(to)};
}

// Expected captured payload: the first n bytes of Pattern(size). For example, snaplen 68 with a
// 500-byte payload gives n = 68 - 42 = 26.
std::vector<std::uint8_t> PatternPrefix(size_t size, size_t n) { auto v = Pattern(size); v.resize(std::min(size, n)); return v; }

// A TSnoop on the loopback adapter whose deliveries go to a log.
class LoopbackCapture : public testing::Test {
protected:
    // An ASSERT failing here ends the test before its body runs, so no case runs without the
    // loopback adapter selected.
    void SetUp() override
    {
        snoop_.SetAdapterName(kLoopback);
        ASSERT_EQ(snoop_.AdapterName(), kLoopback) << "no loopback adapter listed";
        // Each fixture test starts with deliveries going to log_; tests that need other behaviour
        // replace OnCapture before opening.
        snoop_.OnCapture = log_.Handler();
    }

    // Only the datagrams sent to the test's own socket.
    void OpenForUdpTo(std::uint16_t port)
    {
        // Filtering on the receiver's port keeps unrelated loopback traffic out of the log, which
        // lets tests expect exact counts.
        snoop_.Filter = "udp and dst port " + std::to_string(port);
        snoop_.Open();
        ASSERT_TRUE(snoop_.Active()) << snoop_.LastError();
    }

    TSnoop snoop_;
    TCaptureLog log_;
};

// ---------------------------------------------------------------------------

struct UdpDeliveryCase {
    const char* name;
    bool threadSafe;
    int snapLen;
    size_t payload;
};

// The same check runs with deliveries on the main thread and on the reader thread, and with
// snapshots shorter than the frame.
class UdpDeliveryTest : public LoopbackCapture, public testing::WithParamInterface<UdpDeliveryCase> {};

TEST_P(UdpDeliveryTest, DatagramsArriveDecodedOnTheChosenThread)
{
    const auto& c = GetParam();
    TUdpSocket receiver, sender;
    // ThreadSafe decides where OnCapture runs, which the OnMainThread check below expects to
    // match.
    snoop_.ThreadSafe = c.threadSafe;
    snoop_.SnapLen = c.snapLen;
    OpenForUdpTo(receiver.Port());

    for (int i = 0; i < 3; ++i)
        sender.SendTo(receiver.Port(), c.payload);
    ASSERT_TRUE(log_.WaitFor(3)) << "got " << log_.Count();
    snoop_.Close();
    EXPECT_FALSE(snoop_.Active());

    const auto packets = log_.Packets();
    ASSERT_EQ(packets.size(), 3u);
    // Wire length is Ethernet (14) plus IPv4 (20) plus UDP (8) plus payload; for 100 bytes that is
    // 142.
    const uint32_t wireLength = uint32_t(14 + 20 + 8 + c.payload);
    for (const auto& p : packets) {
        EXPECT_EQ(p.Sender, &snoop_);
        EXPECT_EQ(p.OnMainThread, c.threadSafe);
        EXPECT_EQ(p.Len, wireLength);
        // CapLen is cut at SnapLen. With 68 and a 500-byte payload it is 68, while Len stays 542.
        EXPECT_EQ(p.CapLen, std::min<uint32_t>(wireLength, uint32_t(c.snapLen)));
        const Decoded d = Decode(p);
        EXPECT_EQ(d.protocol, 17);
        EXPECT_EQ(d.source, "127.0.0.1");
        EXPECT_EQ(d.dest, "127.0.0.1");
        EXPECT_EQ(d.sourcePort, sender.Port());
        EXPECT_EQ(d.destPort, receiver.Port());
        EXPECT_EQ(d.totalLength, int(20 + 8 + c.payload));
        EXPECT_TRUE(d.payloadResult);
        EXPECT_EQ(d.payloadLength, std::int32_t(c.payload));
        EXPECT_EQ(d.payloadOffset, 14 + 20 + 8);
        // The captured part of the payload must match the sent pattern; with an empty payload both
        // sides are empty.
        EXPECT_EQ(CapturedPayload(p, d), PatternPrefix(c.payload, p.Bytes.size() - (14 + 20 + 8)));
    }
}

// The test name comes from each case's name field, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpDeliveryTest, testing::ValuesIn(std::vector<UdpDeliveryCase>{
    // name                       thread-safe  snaplen  payload
    {"MainThreadWholeFrames",     true,        1600,     100},
    {"MainThreadSnapshot68",      true,          68,     500},
    {"MainThreadEmptyPayload",    true,        1600,       0},
    {"ReaderThread",              false,       1600,      64},
}), [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopbackCapture, TcpConnectionArrivesWithHandshakeAndPayload)
{
    TTcpPair tcp;
    // Matching either direction of the server port captures both sides of the handshake.
    snoop_.Filter = "tcp and port " + std::to_string(tcp.ServerPort());
    snoop_.Open();
    ASSERT_TRUE(snoop_.Active()) << snoop_.LastError();

    tcp.Connect();
    const size_t payload = 300;
    tcp.ClientSend(payload);
    // SYN, SYN-ACK, ACK, the data segment and (usually) its acknowledgement.
    const auto hasData = [&] {
        for (const auto& p : log_.Packets())
            if (Decode(p).payloadLength > 0)
                return true;
        return false;
    };
    // Waiting for a frame with payload, instead of a fixed count, tolerates a delayed or merged
    // acknowledgement.
    ASSERT_TRUE(MainThread::WaitUntil(hasData, 5000)) << "got " << log_.Count();
    snoop_.Close();

    const auto packets = log_.Packets();
    // At least the three handshake segments and the data segment.
    ASSERT_GE(packets.size(), 4u);
    const Decoded syn = Decode(packets[0]);
    // Mask 0x12 keeps the SYN and ACK bits; 0x02 means SYN without ACK.
    EXPECT_EQ(syn.tcpFlags & 0x12, 0x02) << "first packet is the client's SYN";
    EXPECT_EQ(syn.sourcePort, tcp.ClientPort());
    EXPECT_EQ(syn.destPort, tcp.ServerPort());
    // A SYN carries options and no payload.
    EXPECT_GT(syn.payloadOffset, 14 + 20 + 20);
    EXPECT_EQ(syn.payloadLength, 0);
    EXPECT_FALSE(syn.payloadResult);

    const Decoded synAck = Decode(packets[1]);
    EXPECT_EQ(synAck.tcpFlags & 0x12, 0x12);
    EXPECT_EQ(synAck.sourcePort, tcp.ServerPort());
    EXPECT_EQ(synAck.destPort, tcp.ClientPort());

    int dataSegments = 0;
    for (const auto& p : packets) {
        EXPECT_TRUE(p.OnMainThread);
        const Decoded d = Decode(p);
        EXPECT_EQ(d.protocol, 6);
        EXPECT_EQ(d.source, "127.0.0.1");
        EXPECT_EQ(d.dest, "127.0.0.1");
        // The loopback link adds only the 14-byte Ethernet header to the IP total length.
        EXPECT_EQ(p.Len, uint32_t(14 + d.totalLength));
        if (d.payloadLength <= 0)
            continue;
        ++dataSegments;
        EXPECT_TRUE(d.payloadResult);
        EXPECT_EQ(d.sourcePort, tcp.ClientPort());
        EXPECT_EQ(d.destPort, tcp.ServerPort());
        EXPECT_EQ(d.payloadLength, std::int32_t(payload));
        // The data segment's payload ends the frame exactly, so its offset plus 300 equals the
        // wire length.
        EXPECT_EQ(d.payloadOffset + int(payload), int(p.Len));
        EXPECT_EQ(CapturedPayload(p, d), PatternPrefix(payload, p.Bytes.size() - size_t(d.payloadOffset)));
    }
    // 300 bytes fit in one segment, so exactly one frame carries data.
    EXPECT_EQ(dataSegments, 1);
}

// ---------------------------------------------------------------------------

struct FilterCase {
    const char* name;
    bool filterOnFirstPort; // otherwise no filter at all
    bool expectSecondPort;
};

class FilterTest : public LoopbackCapture, public testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, FilterDecidesWhichPacketsArrive)
{
    const auto& c = GetParam();
    TUdpSocket first, second, sender;
    // An empty filter text means no filter, so every loopback frame reaches the log.
    snoop_.Filter = c.filterOnFirstPort ? "udp and dst port " + std::to_string(first.Port()) : "";
    snoop_.Open();
    ASSERT_TRUE(snoop_.Active()) << snoop_.LastError();

    // The last datagram to the first port marks the end: loopback keeps the order.
    sender.SendTo(first.Port(), 10);
    // Two datagrams to the second port lie between the two to the first port.
    sender.SendTo(second.Port(), 10);
    sender.SendTo(second.Port(), 10);
    sender.SendTo(first.Port(), 10);
    // Counts only UDP datagrams from this sender to port, skipping frames too short for Ethernet,
    // IPv4 and UDP headers. Unlike Decode, it never throws on other traffic when no filter is set.
    const auto countTo = [&](std::uint16_t port) {
        int n = 0;
        for (const auto& p : log_.Packets()) {
            if (p.Bytes.size() < 14 + 20 + 8)
                continue;
            PIP_HDR ip = nullptr;
            PUDP_HDR udp = nullptr;
            if (GetIPHeader(reinterpret_cast<PETHERNET_HDR>(p.Bytes.data()), &ip) && GetUDPHeader(ip, &udp) &&
                ntohs(udp->DestPort) == port && ntohs(udp->SourcePort) == sender.Port())
                ++n;
        }
        return n;
    };
    // Once the second datagram to the first port is logged, any captured datagrams to the second
    // port are already logged too.
    ASSERT_TRUE(MainThread::WaitUntil([&] { return countTo(first.Port()) == 2; }, 5000));
    snoop_.Close();

    EXPECT_EQ(countTo(second.Port()), c.expectSecondPort ? 2 : 0);
    if (c.filterOnFirstPort) {
        // With the filter, the log holds exactly the two datagrams to the first port.
        EXPECT_EQ(log_.Count(), 2u) << "nothing but the filtered datagrams";
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, FilterTest, testing::ValuesIn(std::vector<FilterCase>{
    // name                   filter on first port  second port seen
    {"FilterOnOnePort",       true,                 false},
    {"EmptyFilterTakesAll",   false,                true },
}), [](const auto& info) { return std::string(info.param.name); });

struct InvalidFilterCase {
    const char* name;
    const char* filter;
};

class InvalidFilterTest : public LoopbackCapture, public testing::WithParamInterface<InvalidFilterCase> {};

TEST_P(InvalidFilterTest, LeavesLibpcapTextAndStaysClosed)
{
    // The expected text comes from libpcap's own compile error for the same expression, so the
    // component must pass that text through unchanged.
    const std::string expected = LibpcapCompileError(GetParam().filter);
    ASSERT_FALSE(expected.empty()) << "the expression should not compile";

    snoop_.Filter = GetParam().filter;
    snoop_.Open();
    EXPECT_FALSE(snoop_.Active());
    // A failed filter compile leaves neither a handle nor a reader thread.
    EXPECT_EQ(snoop_.PcapHandle(), nullptr);
    EXPECT_EQ(snoop_.ReaderThread(), nullptr);
    EXPECT_EQ(snoop_.LastError(), expected);

    // A good filter opens again; the old text stays until another failure.
    TUdpSocket receiver, sender;
    OpenForUdpTo(receiver.Port());
    // A successful Open does not clear LastError.
    EXPECT_EQ(snoop_.LastError(), expected);
    sender.SendTo(receiver.Port(), 1);
    EXPECT_TRUE(log_.WaitFor(1));
}

INSTANTIATE_TEST_SUITE_P(Loopback, InvalidFilterTest, testing::ValuesIn(std::vector<InvalidFilterCase>{
    {"SyntaxError",      "this is not a filter"},
    {"PortOutOfRange",   "udp port 99999"},
    {"UnbalancedParen",  "(tcp or udp"},
}), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(LoopbackCapture, OpenTwiceKeepsTheRunningCapture)
{
    TUdpSocket receiver, sender;
    OpenForUdpTo(receiver.Port());
    // Kept to prove that the second Open replaces neither the handle nor the reader.
    pcap_t* handle = snoop_.PcapHandle();
    TSnoopThread* reader = snoop_.ReaderThread();

    snoop_.Open();
    // The second Open reports an error but leaves the running capture untouched.
    EXPECT_EQ(snoop_.LastError(), "Snoop Error: Already open");
    EXPECT_TRUE(snoop_.Active());
    EXPECT_EQ(snoop_.PcapHandle(), handle);
    EXPECT_EQ(snoop_.ReaderThread(), reader);

    sender.SendTo(receiver.Port(), 5);
    EXPECT_TRUE(log_.WaitFor(1));
}

TEST_F(LoopbackCapture, OpenWithoutAdapterOpensNothing)
{
    // Index -1 clears the selection, which Open rejects before touching libpcap.
    snoop_.SetAdapterIndex(-1);
    snoop_.Open();
    EXPECT_EQ(snoop_.LastError(), "Snoop Error: Invalid AdapterName");
    EXPECT_FALSE(snoop_.Active());
    EXPECT_EQ(snoop_.PcapHandle(), nullptr);
    EXPECT_EQ(snoop_.ReaderThread(), nullptr);
}

TEST_F(LoopbackCapture, CloseWhenClosedDoesNothing)
{
    snoop_.Close();
    EXPECT_FALSE(snoop_.Active());
    EXPECT_EQ(snoop_.LastError(), "");
}

TEST_F(LoopbackCapture, OpenAndCloseRepeat)
{
    TUdpSocket receiver, sender;
    for (size_t round = 1; round <= 3; ++round) {
        OpenForUdpTo(receiver.Port());
        // Each round sends a payload of a different size; the log is cumulative, so round r
        // expects r entries in all.
        sender.SendTo(receiver.Port(), round);
        ASSERT_TRUE(log_.WaitFor(round));
        snoop_.Close();
        EXPECT_FALSE(snoop_.Active());
        EXPECT_EQ(snoop_.PcapHandle(), nullptr);
        EXPECT_EQ(snoop_.ReaderThread(), nullptr);
    }
    // Three entries in total show that no capture delivered a datagram twice or kept delivering
    // after Close.
    EXPECT_EQ(log_.Count(), 3u);
    EXPECT_EQ(snoop_.LastError(), "");
}

TEST_F(LoopbackCapture, StopWithoutTrafficTakesAboutOneReadTimeOut)
{
    TUdpSocket receiver, sender;
    // The stop is expected to be noticed within about one read time-out, so a short time-out keeps
    // the bound tight.
    snoop_.ReadTimeOut = 100;
    OpenForUdpTo(receiver.Port());
    // One delivery shows the reader running; then the adapter stays quiet
    // for several read time-outs, which is the situation under test.
    sender.SendTo(receiver.Port(), 1);
    ASSERT_TRUE(log_.WaitFor(1));
    // The return value is ignored: this wait is meant to time out, leaving the reader idle for
    // three read time-outs.
    MainThread::WaitUntil([&] { return log_.Count() > 1; }, 3 * snoop_.ReadTimeOut);

    const auto start = std::chrono::steady_clock::now();
    {
        // The watchdog turns a hang in Close into a failure with this text; the 1500 ms bound
        // below checks the normal case.
        TWatchdog watchdog(10000, "Close on a quiet adapter");
        snoop_.Close();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(snoop_.Active());
    EXPECT_EQ(snoop_.PcapHandle(), nullptr);
    EXPECT_LT(ms, 1500) << "a stop request must be seen after about one read time-out";
    // The one datagram sent earlier is the only delivery.
    EXPECT_EQ(log_.Count(), 1u);
}

TEST_F(LoopbackCapture, CloseDuringTrafficServesPendingDeliveriesAndEndsThem)
{
    // Datagrams keep coming while Close runs, and Close is called while the
    // reader waits for the main thread to take a batch that it read before
    // the stop: the wait in Close has to serve that hand-over instead of
    // deadlocking, and deliver the whole batch. After Close nothing more is
    // delivered.
    TUdpSocket receiver, sender;
    // Every Post comes from the reader's hand-overs here, one per batch.
    std::atomic<size_t> handOvers{0};
    // Counts each wake of the main thread; the reset struct below removes the hook on every exit
    // path, including early ASSERT returns.
    MainThread::SetWakeHook([&] { ++handOvers; });
    struct ResetHook {
        ~ResetHook() { MainThread::SetWakeHook(nullptr); }
    } resetHook;
    // Main thread only: the batch of each delivery, and what was announced.
    std::vector<std::uint64_t> batchOf;
    size_t announced = 0;
    // The wrapper runs on the main thread, so batchOf needs no lock. It records the batch number
    // before passing the delivery on to the log.
    snoop_.OnCapture = [&, logged = log_.Handler()](TObject* from, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        batchOf.push_back(snoop_.DeliveryBatch());
        logged(from, header, frame);
    };
    // Called ahead of the deliveries with the size of the batch; the sum must match the deliveries
    // made during Close.
    snoop_.OnCaptureAhead = [&](TObject*, const pcap_pkthdr* const*, const std::uint8_t* const*, size_t count) {
        announced += count;
    };
    OpenForUdpTo(receiver.Port());
    std::atomic<bool> stop{false};
    // Sends 1-byte datagrams without pause, so the reader always has a new batch to hand over.
    std::thread flood([&] {
        while (!stop.load())
            sender.SendTo(receiver.Port(), 1);
    });
    struct JoinOnExit {
        std::atomic<bool>& stop;
        std::thread& t;
        // Stopping and joining in a destructor ends the flood thread even when an ASSERT returns
        // early; otherwise the thread would outlive sender.
        ~JoinOnExit() { stop = true; t.join(); }
    } join{stop, flood};

    ASSERT_TRUE(log_.WaitFor(20));
    // Without serving hand-overs, wait until the reader has handed over a
    // batch that the main thread has not taken.
    const std::set<std::uint64_t> taken(batchOf.begin(), batchOf.end());
    {
        TWatchdog watchdog(10000, "a hand-over while datagrams flood in");
        // More hand-overs than batches taken means one batch is posted and waiting for the main
        // thread.
        while (handOvers.load() <= taken.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t deliveredBefore = batchOf.size();
    const size_t announcedBefore = announced;
    {
        TWatchdog watchdog(10000, "Close while deliveries are pending");
        snoop_.Close();
    }
    EXPECT_FALSE(snoop_.Active());
    EXPECT_EQ(snoop_.PcapHandle(), nullptr);
    EXPECT_EQ(snoop_.ReaderThread(), nullptr);

    // The pending batch came during Close: one new batch, all of it.
    const std::set<std::uint64_t> duringClose(batchOf.begin() + std::ptrdiff_t(deliveredBefore), batchOf.end());
    EXPECT_GT(batchOf.size(), deliveredBefore) << "the batch read before the stop is delivered";
    // Close serves exactly one pending hand-over, and none of the batches taken earlier comes
    // again.
    EXPECT_EQ(duringClose.size(), 1u);
    for (const std::uint64_t batch : duringClose)
        EXPECT_EQ(taken.count(batch), 0u);
    // Every delivery made during Close was first announced through OnCaptureAhead, so the whole
    // batch was delivered.
    EXPECT_EQ(announced - announcedBefore, batchOf.size() - deliveredBefore);

    const size_t atClose = log_.Count();
    EXPECT_EQ(atClose, batchOf.size());
    // Expected to time out: a delivery after Close would raise the count.
    MainThread::WaitUntil([&] { return log_.Count() > atClose; }, 300);
    EXPECT_EQ(log_.Count(), atClose);
}

// ---------------------------------------------------------------------------

struct HandlerEndsReaderCase {
    const char* name;
    bool threadSafe;
    // False means the handler throws instead.
    bool closeInsteadOfThrow; // the handler closes its own component
};

class HandlerEndsReaderTest : public LoopbackCapture, public testing::WithParamInterface<HandlerEndsReaderCase> {};

TEST_P(HandlerEndsReaderTest, ReaderEndsClosedAndCanBeReopened)
{
    const auto& c = GetParam();
    // Covers the whole case, because a reader that fails to end could hang any of the waits.
    TWatchdog watchdog(20000, "a handler that ends its reader");
    TUdpSocket receiver, sender;
    std::atomic<int> calls{0};
    snoop_.ThreadSafe = c.threadSafe;
    snoop_.OnCapture = [&](TObject*, PPCAP_PKTHDR, PETHERNET_HDR) {
        ++calls;
        // Wakes the main thread's WaitUntil, so the condition is checked again when the handler
        // runs on the reader thread.
        MainThread::Notify();
        if (c.closeInsteadOfThrow)
            snoop_.Close();
        else
            throw std::runtime_error("handler failed");
    };
    OpenForUdpTo(receiver.Port());
    for (int i = 0; i < 5; ++i)
        sender.SendTo(receiver.Port(), 1);

    ASSERT_TRUE(MainThread::WaitUntil(
        [&] { return snoop_.PcapHandle() == nullptr && snoop_.ReaderThread()->Finished(); }, 5000));
    EXPECT_FALSE(snoop_.Active());
    // Five datagrams were sent, but the reader ends after the first delivery.
    EXPECT_EQ(calls.load(), 1) << "nothing is delivered after the handler ended the reader";
    // Neither a throwing handler nor a Close from inside the handler counts as an error.
    EXPECT_EQ(snoop_.LastError(), "");

    snoop_.Close(); // already closed: nothing happens
    EXPECT_EQ(snoop_.LastError(), "");

    // Reopening after the reader ended must work again with an ordinary handler on the main
    // thread.
    snoop_.OnCapture = log_.Handler();
    snoop_.ThreadSafe = true;
    OpenForUdpTo(receiver.Port());
    sender.SendTo(receiver.Port(), 1);
    EXPECT_TRUE(log_.WaitFor(1));
}

INSTANTIATE_TEST_SUITE_P(Loopback, HandlerEndsReaderTest, testing::ValuesIn(std::vector<HandlerEndsReaderCase>{
    // name                         thread-safe  close in handler
    {"ThrowOnMainThread",           true,        false},
    {"ThrowOnReaderThread",         false,       false},
    {"CloseOnMainThread",           true,        true },
    {"CloseOnReaderThread",         false,       true },
}), [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopbackCapture, ApplicationShutdownEndsTheReader)
{
    struct ResetOnExit {
        // Clears the termination flag on every exit path, so later tests in the process see a
        // running application.
        ~ResetOnExit() { Application().ResetTerminated(); }
    } reset;
    TUdpSocket receiver, sender;
    OpenForUdpTo(receiver.Port());
    Application().Terminate();
    // The datagram gets the reader out of its wait, and it must see the termination instead of
    // delivering.
    sender.SendTo(receiver.Port(), 1);
    ASSERT_TRUE(MainThread::WaitUntil([&] { return !snoop_.Active(); }, 5000));
    EXPECT_EQ(snoop_.PcapHandle(), nullptr);
    EXPECT_EQ(log_.Count(), 0u);
    EXPECT_EQ(snoop_.LastError(), "");
}

// ---------------------------------------------------------------------------

TEST(VethCapture, AdapterRemovedDuringCaptureEndsReaderThenLoopbackWorks)
{
    TVethPair veth;
    if (!veth.Created())
        GTEST_SKIP() << "cannot create a veth pair here";

    // Created after the pair so that its adapter list contains both ends.
    TSnoop snoop; // enumerates after the pair exists
    TCaptureLog log;
    snoop.OnCapture = log.Handler();
    snoop.SetAdapterName(veth.A());
    ASSERT_EQ(snoop.AdapterName(), veth.A());
    // A fixed port is enough here: the pair carries only the frames the test sends.
    snoop.Filter = "udp and dst port 4242";
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();

    // A hand-made frame leaves B and arrives at A.
    std::vector<std::uint8_t> frame = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0x00,
        0x45, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
        0xC0, 0x00, 0x02, 0x01, 0xC6, 0x33, 0x64, 0x02,  // 192.0.2.1 -> 198.51.100.2
        0x04, 0xD2, 0x10, 0x92, 0x00, 0x0C, 0x00, 0x00,  // 1234 -> 4242, length 12
        0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_TRUE(veth.SendFromB(frame));
    ASSERT_TRUE(log.WaitFor(1));
    const auto got = log.Packets().at(0);
    // The frame arrives byte for byte as sent from the other end.
    EXPECT_EQ(got.Bytes, frame);
    const Decoded d = Decode(got);
    EXPECT_EQ(d.source, "192.0.2.1");
    EXPECT_EQ(d.dest, "198.51.100.2");
    EXPECT_EQ(d.sourcePort, 1234);
    EXPECT_EQ(d.destPort, 4242);
    EXPECT_EQ(d.payloadLength, 4);

    ASSERT_TRUE(veth.Delete());
    ASSERT_TRUE(MainThread::WaitUntil([&] { return !snoop.Active(); }, 5000))
        << "the reader did not notice that the adapter went away";
    // The reader's failure from pcap_next_ex becomes LastError, while libpcap's own reason is kept
    // separately.
    EXPECT_EQ(snoop.LastError(), "Snoop Error: pcap_next_ex return -1");
    // libpcap's own reason is kept beside it.
    EXPECT_EQ(snoop.ReaderEndReason(), "The interface disappeared");
    EXPECT_EQ(snoop.PcapHandle(), nullptr);

    // The adapter cannot be opened any more; loopback can.
    snoop.Open();
    EXPECT_FALSE(snoop.Active());
    // The adapter is still selected, but opening it fails with some error text.
    EXPECT_FALSE(snoop.LastError().empty());

    TUdpSocket receiver, sender;
    snoop.SetAdapterName(kLoopback);
    snoop.Filter = "udp and dst port " + std::to_string(receiver.Port());
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();
    sender.SendTo(receiver.Port(), 3);
    // The log already holds the veth frame, so two entries mean one loopback delivery.
    EXPECT_TRUE(log.WaitFor(2));
}

// ---------------------------------------------------------------------------

// Adapters of the other link layers that carry IPv4: the capture opens
// them, says their link type, and delivers their frames from the first
// byte of their own link layer on.

// A UDP packet 192.0.2.7:4321 -> 198.51.100.9:53 with 6 payload bytes.
const std::vector<std::uint8_t> kRawUdp = {
    0x45, 0x00, 0x00, 0x22, 0x00, 0x07, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
    0xC0, 0x00, 0x02, 0x07, 0xC6, 0x33, 0x64, 0x09,
    0x10, 0xE1, 0x00, 0x35, 0x00, 0x0E, 0x00, 0x00,
    'v', 'a', 'r', 'n', 'o', '!'};

TEST(OtherLinkLayers, ATunAdapterDeliversItsRawIPPackets)
{
    TTunInterface tun;
    if (!tun.Created())
        GTEST_SKIP() << "cannot create a tun interface here";
    TCaptureLog log;
    TSnoop snoop;
    snoop.OnCapture = log.Handler();
    snoop.SetAdapterName(tun.Name());
    ASSERT_EQ(snoop.AdapterName(), tun.Name());
    // The link type is unknown until a capture has been opened.
    EXPECT_EQ(snoop.LinkType(), -1);
    // Once attached, the kernel sends IPv6 router solicitations out of it.
    snoop.Filter = "ip";
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();
    EXPECT_EQ(snoop.LinkType(), DLT_RAW);
    EXPECT_EQ(pcap_datalink(snoop.PcapHandle()), DLT_RAW);
    ASSERT_TRUE(tun.Write(kRawUdp));
    ASSERT_TRUE(log.WaitFor(1));
    // A raw-IP adapter delivers the IP packet with no link header in front.
    EXPECT_EQ(log.Packets().at(0).Bytes, kRawUdp);
    snoop.Close();
    // Still the last capture's after it is closed.
    EXPECT_EQ(snoop.LinkType(), DLT_RAW);
}

TEST(OtherLinkLayers, TheAnyDeviceDeliversCookedFrames)
{
    TSnoop snoop;
    TCaptureLog log;
    snoop.OnCapture = log.Handler();
    snoop.SetAdapterName("any");
    // An unknown name leaves the selection empty, so a name that did not stick means the device is
    // not listed here.
    if (snoop.AdapterName() != "any")
        GTEST_SKIP() << "no \"any\" device here";
    TUdpSocket receiver, sender;
    snoop.Filter = "udp and dst port " + std::to_string(receiver.Port());
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();
    // libpcap 1.10 opens "any" with cooked v1 unless asked for v2.
    const int linkType = snoop.LinkType();
    ASSERT_TRUE(linkType == DLT_LINUX_SLL || linkType == DLT_LINUX_SLL2) << linkType;
    sender.SendTo(receiver.Port(), 10);
    ASSERT_TRUE(log.WaitFor(1));
    // Loopback traffic is seen once, as it arrives, not again as it leaves.
    EXPECT_FALSE(log.WaitFor(2, 300));
    const std::vector<std::uint8_t> frame = log.Packets().at(0).Bytes;
    // The IP header starts after the 16-byte header of cooked v1 or the 20-byte header of v2. The
    // protocol field sits at 14 in v1 and at 0 in v2.
    const std::size_t ip = linkType == DLT_LINUX_SLL ? 16 : 20;
    const std::size_t protocolAt = linkType == DLT_LINUX_SLL ? 14 : 0;
    // Exactly the cooked header, IPv4 and UDP headers, and the 10 payload bytes.
    ASSERT_EQ(frame.size(), ip + 20 + 8 + 10);
    EXPECT_EQ(frame[protocolAt], 0x08);
    EXPECT_EQ(frame[protocolAt + 1], 0x00);
    // The high nibble of the first IP byte is the version, and byte 9 is the protocol (17 for
    // UDP).
    EXPECT_EQ(frame[ip] >> 4, 4);
    EXPECT_EQ(frame[ip + 9], 17);
    // Bytes 22 and 23 after the IP header start, that is 2 bytes into the UDP header, hold the
    // destination port in network order.
    EXPECT_EQ(frame[ip + 22] << 8 | frame[ip + 23], receiver.Port());
}

TEST(OtherLinkLayers, OpenRefusesALinkTypeThatCarriesNoIPAndNamesIt)
{
    // An interface of 802.11 frames: radio headers, no IP where the decoder
    // would look.
    TTunInterface tun;
    constexpr unsigned short kArpHardwareIeee80211 = 801;
    // Skips when either the tun or its link-type change is unavailable, so the refusal is only
    // checked on a real adapter of that type.
    if (!tun.Created() || !tun.SetLinkType(kArpHardwareIeee80211))
        GTEST_SKIP() << "cannot create a tun interface of another link type here";
    TSnoop snoop;
    snoop.SetAdapterName(tun.Name());
    ASSERT_EQ(snoop.AdapterName(), tun.Name());
    snoop.Open();
    EXPECT_FALSE(snoop.Active());
    EXPECT_EQ(snoop.PcapHandle(), nullptr);
    EXPECT_EQ(snoop.ReaderThread(), nullptr);
    // The refusal names the adapter, its link type and every kind that can be captured.
    EXPECT_EQ(snoop.LastError(),
              "Snoop Error: Adapter " + tun.Name() + " has link type IEEE802_11 (802.11); only Ethernet (EN10MB), "
              "raw IP (RAW, IPV4) and Linux cooked (LINUX_SLL, LINUX_SLL2) adapters can be captured");
}

// ---------------------------------------------------------------------------
// The adapter setters against the machine's own adapter list.

std::vector<std::pair<std::string, std::string>> LibpcapDevices()
{
    // Returns an empty list when enumeration fails. A null description becomes an empty text,
    // matching the component's lists.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    std::vector<std::pair<std::string, std::string>> out;
    if (pcap_findalldevs(&all, errbuf) != 0)
        return out;
    for (pcap_if_t* d = all; d; d = d->next)
        out.emplace_back(d->name, d->description ? d->description : "");
    pcap_freealldevs(all);
    return out;
}

void ExpectSelected(const TSnoop& s, int index, const std::string& context)
{
    // Adds the context to every failure reported below, so a loop iteration can be identified.
    SCOPED_TRACE(context);
    EXPECT_EQ(s.AdapterIndex(), index);
    // The two lists come from separate enumerations, and tests running
    // alongside add and remove veth pairs in between: a position missing
    // from one list selects an empty text.
    const auto textAt = [index](const std::vector<std::string>& list) {
        return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : std::string();
    };
    EXPECT_EQ(s.AdapterName(), textAt(s.AdapterNames()));
    EXPECT_EQ(s.AdapterDescription(), textAt(s.AdapterDescriptions()));
}

// Defaults a maintainer may rely on before any setter or Open is called.
TEST(Adapters, FreshComponentDefaults)
{
    TSnoop s;
    EXPECT_EQ(s.AdapterIndex(), -1);
    EXPECT_EQ(s.AdapterName(), "");
    EXPECT_EQ(s.AdapterDescription(), "");
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.LastError(), "");
    EXPECT_TRUE(s.ThreadSafe);
    EXPECT_EQ(s.Filter, "");
    EXPECT_EQ(s.SnapLen, 1600);
    EXPECT_EQ(s.Flags, 1);
    EXPECT_EQ(s.ReadTimeOut, 100);
    EXPECT_EQ(s.BufferSize, 32 * 1024 * 1024);
    EXPECT_EQ(s.PcapHandle(), nullptr);
    EXPECT_EQ(s.ReaderThread(), nullptr);
}

TEST(Adapters, ListsAreLibpcapsInEnumerationOrder)
{
    // Tests running alongside add and remove veth pairs: compare with an
    // enumeration that stayed the same from before the component's to after.
    std::unique_ptr<TSnoop> component;
    std::vector<std::pair<std::string, std::string>> devices;
    // Retries up to 100 times, 50 ms apart, until the list is the same before and after the
    // component was created. If it never settles, the last attempt is compared anyway.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto before = LibpcapDevices();
        component = std::make_unique<TSnoop>();
        devices = LibpcapDevices();
        if (devices == before)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const TSnoop& s = *component;
    ASSERT_FALSE(devices.empty());
    ASSERT_EQ(s.AdapterNames().size(), devices.size());
    ASSERT_EQ(s.AdapterDescriptions().size(), devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(s.AdapterNames()[i], devices[i].first);
        EXPECT_EQ(s.AdapterDescriptions()[i], devices[i].second);
    }
    // The loopback adapter must be listed, since the fixture tests depend on it.
    EXPECT_NE(std::find(s.AdapterNames().begin(), s.AdapterNames().end(), kLoopback), s.AdapterNames().end());
}

TEST(Adapters, IndexSetter)
{
    TSnoop s;
    const int n = int(s.AdapterNames().size());
    ASSERT_GT(n, 0);
    // Negative values and values at or past the end, including the int extremes, must clear the
    // selection rather than wrap or clamp.
    std::vector<int> values = {INT_MIN, -2, -1, n, n + 1, INT_MAX};
    for (int i = 0; i < n; ++i)
        values.push_back(i);
    // Starting from no selection, the first adapter and the last adapter covers a change in each
    // direction and to the same index.
    for (int from : {-1, 0, n - 1}) {
        for (int v : values) {
            s.SetAdapterIndex(from);
            s.SetAdapterIndex(v);
            ExpectSelected(s, v >= 0 && v < n ? v : -1,
                           "from " + std::to_string(from) + " to " + std::to_string(v));
            s.SetAdapterIndex(v); // the same value again changes nothing
            ExpectSelected(s, v >= 0 && v < n ? v : -1, "again " + std::to_string(v));
        }
    }
}

TEST(Adapters, NameSetter)
{
    TSnoop s;
    const auto& names = s.AdapterNames();
    for (const auto& name : names) {
        // With duplicate names, the setter is expected to choose the first adapter bearing the
        // name.
        const int first = int(std::find(names.begin(), names.end(), name) - names.begin());
        s.SetAdapterIndex(-1);
        s.SetAdapterName(name);
        ExpectSelected(s, first, "name " + name);
    }
    const int lo = int(std::find(names.begin(), names.end(), kLoopback) - names.begin());
    // Matching is exact: case and trailing blanks count, and an empty name clears the selection.
    const struct {
        const char* context;
        int from;
        std::string value;
        int expected;
    } cases[] = {
        {"unknown name", lo, "no-such-adapter0", -1},
        {"case differs", lo, "LO", -1},
        {"trailing blank", lo, "lo ", -1},
        {"empty while chosen", lo, "", -1},
        {"empty while empty", -1, "", -1},
        {"same name", lo, kLoopback, lo},
    };
    for (const auto& c : cases) {
        s.SetAdapterIndex(c.from);
        s.SetAdapterName(c.value);
        ExpectSelected(s, c.expected, c.context);
    }
}

TEST(Adapters, DescriptionSetterChoosesTheFirstAdapterWithIt)
{
    TSnoop s;
    const auto& descriptions = s.AdapterDescriptions();
    // Each distinct description is tried once; the expected index is its first occurrence.
    for (const auto& d : std::set<std::string>(descriptions.begin(), descriptions.end())) {
        const int first = int(std::find(descriptions.begin(), descriptions.end(), d) - descriptions.begin());
        // Start from an adapter with another description, so that the
        // setter really searches.
        int other = -1;
        for (size_t i = 0; i < descriptions.size() && other < 0; ++i)
            if (descriptions[i] != d)
                other = int(i);
        s.SetAdapterIndex(other);
        s.SetAdapterDescription(d);
        // When every adapter has the empty description, other stays -1, and setting the empty
        // description while nothing is selected keeps -1.
        ExpectSelected(s, d.empty() && other < 0 ? -1 : first, "description '" + d + "'");
    }
    s.SetAdapterIndex(0);
    s.SetAdapterDescription("no adapter has this description");
    ExpectSelected(s, -1, "unknown description");

    // The current description again: nothing happens, even when an earlier
    // adapter shares it.
    for (size_t i = 0; i < descriptions.size(); ++i) {
        s.SetAdapterIndex(int(i));
        s.SetAdapterDescription(descriptions[i]);
        ExpectSelected(s, int(i), "current description of " + std::to_string(i));
    }
}

// ---------------------------------------------------------------------------

TEST(Permissions, UnprivilegedOpenKeepsLibpcapTextAndAddsTheRemedy)
{
    // Only root can switch the child to another user and group.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start an unprivileged child";
    // The child starts a helper of its own, without capture privileges.
    const TProgramCopies helper(VARNO_BIN_DIR, {"varno-capture"});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string report;
        // Supplementary groups go first, then the group, then the user, because the process loses
        // the right to change groups once the user is changed.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            report = "setuid failed";
        } else {
            SetCaptureHelperDir(helper.Dir());
            // What libpcap itself says, then what the component says.
            char errbuf[PCAP_ERRBUF_SIZE] = {};
            pcap_t* p = pcap_create(kLoopback.c_str(), errbuf);
            std::string libpcapText;
            if (p) {
                if (pcap_activate(p) < 0)
                    libpcapText = pcap_geterr(p);
                pcap_close(p);
            }
            TSnoop s;
            s.SetAdapterName(kLoopback);
            s.Open();
            // The report has three newline-separated fields: the active flag, libpcap's own text,
            // and LastError.
            report = std::string(s.Active() ? "1" : "0") + "\n" + libpcapText + "\n" + s.LastError();
        }
        (void)!write(fds[1], report.data(), report.size());
        // _exit skips atexit handlers and static destructors, so the child does not run the test
        // framework's teardown meant for the parent.
        _exit(0);
    }
    // The parent closes its write end so that read returns 0 once the child exits.
    close(fds[1]);
    std::string report;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);

    const auto nl1 = report.find('\n');
    const auto nl2 = report.find('\n', nl1 + 1);
    // LastError is everything after the second newline, so it may itself contain newlines.
    ASSERT_NE(nl2, std::string::npos) << report;
    const std::string active = report.substr(0, nl1);
    const std::string libpcapText = report.substr(nl1 + 1, nl2 - nl1 - 1);
    const std::string lastError = report.substr(nl2 + 1);
    EXPECT_EQ(active, "0");
    ASSERT_FALSE(libpcapText.empty()) << "libpcap let an unprivileged process capture";
    // rfind from position 0 checks that LastError starts with libpcap's text.
    EXPECT_EQ(lastError.rfind(libpcapText, 0), 0u) << lastError;
    // The remedy names the setcap command with both capabilities.
    EXPECT_NE(lastError.find("setcap cap_net_raw,cap_net_admin=eip"), std::string::npos) << lastError;
    // The privileges belong to the capture helper, not to this program.
    EXPECT_NE(lastError.find("eip " + helper.Path("varno-capture") + ")"), std::string::npos) << lastError;
}

} // namespace
