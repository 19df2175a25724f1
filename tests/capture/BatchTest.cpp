// SPDX-License-Identifier: GPL-3.0-or-later
// Bursts into a veth pair: every packet arrives once, in capture order, on the
// chosen thread, with its own bytes behind the pointers it is handed; a stop
// or a failing handler in the middle of a burst ends the deliveries there;
// the kernel buffer holds a burst while the main thread is busy; libpcap's
// counters tell what was received and dropped.

#include "TestSupport.h"

#include "capture/Snoop.h"
#include "platform/Application.h"
#include "platform/Threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

using namespace captest;

namespace {

constexpr size_t kHeaders = 14 + 20 + 8; // Ethernet, IPv4, UDP

// Payload of datagram seq: its number (big-endian), then bytes that depend
// on it, so a packet delivered with another packet's bytes shows.
std::vector<std::uint8_t> Payload(std::uint32_t seq, size_t size)
{
    std::vector<std::uint8_t> p(std::max<size_t>(size, 4));
    const std::uint32_t n = htonl(seq);
    std::memcpy(p.data(), &n, 4);
    for (size_t i = 4; i < p.size(); ++i)
        p[i] = std::uint8_t(seq * 7 + i);
    return p;
}

// Sends numbered UDP datagrams, 192.0.2.1:1234 -> 198.51.100.2:4242, as raw
// Ethernet frames out of one end of a veth pair, as fast as the socket takes
// them; they arrive at the other end.
class TFrameSender {
public:
    explicit TFrameSender(const std::string& ifname)
    {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error(std::string("packet socket: ") + std::strerror(errno));
        to_.sll_family = AF_PACKET;
        to_.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        to_.sll_halen = ETH_ALEN;
        std::memset(to_.sll_addr, 0xFF, ETH_ALEN);
    }
    ~TFrameSender() { close(fd_); }

    void Send(std::uint32_t first, std::uint32_t count, size_t size) const
    {
        for (std::uint32_t seq = first; seq < first + count; ++seq) {
            const auto frame = Frame(seq, size);
            ssize_t sent;
            do
                sent = sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            while (sent < 0 && errno == EINTR);
            if (sent != ssize_t(frame.size()))
                throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
        }
    }

    static std::vector<std::uint8_t> Frame(std::uint32_t seq, size_t size)
    {
        const auto payload = Payload(seq, size);
        const std::uint16_t udpLength = std::uint16_t(8 + payload.size());
        const std::uint16_t totalLength = std::uint16_t(20 + udpLength);
        std::vector<std::uint8_t> f = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0x00,
            0x45, 0x00, std::uint8_t(totalLength >> 8), std::uint8_t(totalLength), 0x00, 0x01, 0x00, 0x00,
            0x40, 0x11, 0x00, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xC6, 0x33, 0x64, 0x02,
            0x04, 0xD2, 0x10, 0x92, std::uint8_t(udpLength >> 8), std::uint8_t(udpLength), 0x00, 0x00};
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }

private:
    int fd_ = -1;
    sockaddr_ll to_{};
};

// One delivery as the handler saw it.
struct TSeen {
    std::uint32_t Seq = 0;
    std::thread::id Thread;
    bool OnReaderThread = false;
    bool PointersAreCurrent = false; // the arguments are CurrentHeader/CurrentPacket
    bool BytesIntact = false;        // the frame holds this datagram's bytes
    std::uint64_t Batch = 0;         // DeliveryBatch during the delivery
    const void* Header = nullptr;
    const void* Frame = nullptr;
};

// The datagram number a frame carries, when it was captured with it.
bool SeqOf(const pcap_pkthdr* header, const std::uint8_t* bytes, std::uint32_t& seq)
{
    if (header->caplen < kHeaders + 4)
        return false;
    std::uint32_t n;
    std::memcpy(&n, bytes + kHeaders, 4);
    seq = ntohl(n);
    return true;
}

// Records deliveries from either thread and wakes the main thread's waits.
class TBurstLog {
public:
    void Record(const TSnoop& snoop, PPCAP_PKTHDR header, PETHERNET_HDR frame, size_t payloadSize)
    {
        TSeen s;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
        if (SeqOf(header, bytes, s.Seq)) {
            const auto want = Payload(s.Seq, payloadSize);
            s.BytesIntact = header->caplen == kHeaders + want.size() && header->len == header->caplen &&
                            std::memcmp(bytes + kHeaders, want.data(), want.size()) == 0;
        }
        s.Thread = std::this_thread::get_id();
        s.OnReaderThread = snoop.ReaderThread() && snoop.ReaderThread()->IsReaderThread();
        s.PointersAreCurrent = snoop.CurrentHeader() == header && snoop.CurrentPacket() == frame;
        s.Batch = snoop.DeliveryBatch();
        s.Header = header;
        s.Frame = frame;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
        }
        count_.fetch_add(1);
        MainThread::Notify();
    }
    size_t Count() const { return count_.load(); }
    std::vector<TSeen> Seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // An OnCaptureAhead call and the packets it announces.
    void Announce(const pcap_pkthdr* const* headers, const std::uint8_t* const* frames, size_t count)
    {
        std::lock_guard lock(mutex_);
        TGroup g;
        g.Thread = std::this_thread::get_id();
        g.Delivered = seen_.size();
        for (size_t i = 0; i < count; ++i) {
            TSeen s;
            SeqOf(headers[i], frames[i], s.Seq);
            s.Header = headers[i];
            s.Frame = frames[i];
            g.Packets.push_back(s);
        }
        groups_.push_back(std::move(g));
    }
    size_t Announcements() const
    {
        std::lock_guard lock(mutex_);
        return groups_.size();
    }
    // The datagrams that announcement g named, in order.
    std::vector<std::uint32_t> Announced(size_t g) const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> seqs;
        for (const TSeen& s : groups_.at(g).Packets)
            seqs.push_back(s.Seq);
        return seqs;
    }

    // Each delivery was announced by the last call made before it, which
    // named the packets to come in delivery order from the next one on, on
    // the delivering thread, with the same bytes and header. Every call was
    // followed by at least the delivery of its first packet.
    void ExpectAnnouncedAhead() const
    {
        const auto seen = Seen();
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(groups_.empty());
        for (size_t g = 0; g < groups_.size(); ++g) {
            SCOPED_TRACE("announcement " + std::to_string(g));
            EXPECT_GT(groups_[g].Packets.size(), 0u);
            EXPECT_LE(groups_[g].Packets.size(), TCustomSnoop::AheadPackets);
            EXPECT_LT(groups_[g].Delivered, seen.size());
            if (g > 0) {
                EXPECT_GT(groups_[g].Delivered, groups_[g - 1].Delivered);
            }
        }
        size_t g = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE("delivery " + std::to_string(i) + ", datagram " + std::to_string(seen[i].Seq));
            while (g + 1 < groups_.size() && groups_[g + 1].Delivered <= i)
                ++g;
            const TGroup& group = groups_[g];
            ASSERT_LE(group.Delivered, i);
            ASSERT_LT(i - group.Delivered, group.Packets.size()) << "not announced";
            const TSeen& a = group.Packets[i - group.Delivered];
            ASSERT_EQ(a.Seq, seen[i].Seq);
            ASSERT_EQ(a.Header, seen[i].Header);
            ASSERT_EQ(a.Frame, seen[i].Frame);
            ASSERT_EQ(group.Thread, seen[i].Thread);
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<TSeen> seen_;
    struct TGroup {
        std::thread::id Thread;
        size_t Delivered = 0;  // deliveries made before the call
        std::vector<TSeen> Packets;
    };
    std::vector<TGroup> groups_;
    std::atomic<size_t> count_{0};
};

// A capture on one end of a veth pair; the test sends into the other end.
class VethBurst : public testing::Test {
protected:
    void SetUp() override
    {
        if (!veth_.Created())
            GTEST_SKIP() << "cannot create a veth pair here";
        sender_ = std::make_unique<TFrameSender>(veth_.B());
        snoop_ = std::make_unique<TSnoop>(); // enumerates after the pair exists
        snoop_->SetAdapterName(veth_.A());
        ASSERT_EQ(snoop_->AdapterName(), veth_.A());
        snoop_->Filter = "udp and dst port 4242";
        snoop_->OnCaptureAhead = [&](TObject*, const pcap_pkthdr* const* headers, const std::uint8_t* const* frames,
                                     size_t count) { log_.Announce(headers, frames, count); };
    }

    void TearDown() override { snoop_.reset(); }

    // Sequence numbers seen, in delivery order.
    std::vector<std::uint32_t> Sequence() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& s : log_.Seen())
            out.push_back(s.Seq);
        return out;
    }

    static std::vector<std::uint32_t> Range(std::uint32_t count)
    {
        std::vector<std::uint32_t> out(count);
        for (std::uint32_t i = 0; i < count; ++i)
            out[i] = i;
        return out;
    }

    // Waits until the reader has ended and its end has been handled.
    bool ReaderEnded(int timeoutMs = 5000)
    {
        return MainThread::WaitUntil(
            [&] { return snoop_->PcapHandle() == nullptr && snoop_->ReaderThread() && snoop_->ReaderThread()->Finished(); },
            timeoutMs);
    }

    TVethPair veth_;
    std::unique_ptr<TFrameSender> sender_;
    std::unique_ptr<TSnoop> snoop_;
    TBurstLog log_;
    const std::thread::id mainThread_ = std::this_thread::get_id();
};

// ---------------------------------------------------------------------------

struct BurstCase {
    const char* name;
    bool threadSafe;
    size_t payload;
    int bufferSize;   // the component's BufferSize
    std::uint32_t count;
    bool expectDrops; // the burst overflows the kernel buffer
};

class BurstTest : public VethBurst, public testing::WithParamInterface<BurstCase> {};

// The whole burst is sent before the main thread serves a single hand-over,
// as when the tray is busy: the kernel buffer has to hold what the reader's
// batch cannot.
TEST_P(BurstTest, EveryPacketOnceInOrderOnTheChosenThread)
{
    const auto& c = GetParam();
    TWatchdog watchdog(60000, "a burst into a veth pair");
    snoop_->ThreadSafe = c.threadSafe;
    snoop_->BufferSize = c.bufferSize;
    snoop_->OnCapture = [&](TObject*, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        log_.Record(*snoop_, header, frame, c.payload);
    };
    TSnoopStats stats;
    EXPECT_FALSE(snoop_->Stats(stats)) << "no counters before Open";
    snoop_->Open();
    ASSERT_TRUE(snoop_->Active()) << snoop_->LastError();
    // The kernel also counts what arrived before the filter was in place
    // (the new interface's own first frames), which libpcap then discards.
    TSnoopStats before;
    ASSERT_TRUE(snoop_->Stats(before));

    sender_->Send(0, c.count, c.payload);

    // Every datagram reached the capture: the kernel has counted it as
    // received, delivered or dropped.
    const auto counted = [&] {
        if (!snoop_->Stats(stats))
            return false;
        stats.Received -= before.Received;
        stats.Dropped -= before.Dropped;
        return true;
    };
    ASSERT_TRUE(MainThread::WaitUntil([&] { return counted() && stats.Received >= c.count; }, 10000))
        << "received " << stats.Received;
    ASSERT_TRUE(MainThread::WaitUntil([&] { return log_.Count() + stats.Dropped >= c.count; }, 20000))
        << "delivered " << log_.Count() << ", dropped " << stats.Dropped;
    ASSERT_TRUE(counted());
    snoop_->Close();
    TSnoopStats after;
    EXPECT_FALSE(snoop_->Stats(after)) << "no counters after Close";

    SCOPED_TRACE("received " + std::to_string(stats.Received) + ", dropped " + std::to_string(stats.Dropped) +
                 ", delivered " + std::to_string(log_.Count()));
    EXPECT_EQ(stats.Received, c.count);
    EXPECT_EQ(log_.Count() + stats.Dropped, c.count);
    if (c.expectDrops) {
        EXPECT_GT(stats.Dropped, 0u) << "the burst should not fit libpcap's default buffer";
    } else {
        EXPECT_EQ(stats.Dropped, 0u);
        EXPECT_EQ(Sequence(), Range(c.count));
    }

    EXPECT_EQ(snoop_->DeliveryBatch(), 0u) << "no batch outside a delivery";

    const auto seen = log_.Seen();
    std::set<std::thread::id> threads;
    std::set<std::uint64_t> batches;
    std::uint32_t previous = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const TSeen& s = seen[i];
        SCOPED_TRACE("delivery " + std::to_string(i) + ", datagram " + std::to_string(s.Seq));
        // Whatever was dropped, the rest keeps its order and comes once.
        if (i > 0) {
            ASSERT_GT(s.Seq, previous);
            // A batch's packets come together, and batches are numbered
            // upwards.
            ASSERT_GE(s.Batch, seen[i - 1].Batch);
            if (s.Batch != seen[i - 1].Batch) {
                ASSERT_EQ(batches.count(s.Batch), 0u);
            }
        }
        ASSERT_NE(s.Batch, 0u);
        batches.insert(s.Batch);
        previous = s.Seq;
        ASSERT_TRUE(s.BytesIntact);
        ASSERT_TRUE(s.PointersAreCurrent);
        ASSERT_EQ(s.Thread == mainThread_, c.threadSafe);
        ASSERT_EQ(s.OnReaderThread, !c.threadSafe);
        threads.insert(s.Thread);
    }
    EXPECT_EQ(threads.size(), 1u) << "one reader, or the main thread, delivers everything";
    log_.ExpectAnnouncedAhead();
    // On the main thread, the burst was ready before the first hand-over
    // was served: the reader took it in batches, not packet by packet, and
    // announced up to the bound at once.
    if (c.threadSafe) {
        EXPECT_LT(batches.size(), seen.size() / 4) << batches.size() << " batches";
        EXPECT_LT(log_.Announcements(), seen.size() / 4) << log_.Announcements() << " announcements";
    }
}

INSTANTIATE_TEST_SUITE_P(Veth, BurstTest, testing::ValuesIn(std::vector<BurstCase>{
    // name                 thread-safe  payload  buffer            count  drops
    {"MainThread",          true,          32,    32 * 1024 * 1024, 5000,  false},
    {"ReaderThread",        false,         32,    32 * 1024 * 1024, 5000,  false},
    {"MainThreadBigFrames", true,        1000,    32 * 1024 * 1024, 5000,  false},
    {"DefaultBufferDrops",  true,        1000,    0,                8000,  true },
}), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

enum class StopBy { Close, ApplicationEnd, Exception };

struct StopCase {
    const char* name;
    bool threadSafe;
    StopBy by;
};

class StopMidBurstTest : public VethBurst, public testing::WithParamInterface<StopCase> {};

// The handler stops the capture at one datagram of a burst whose packets are
// all ready by then, so the stop falls inside a batch: nothing after it is
// delivered, and the component ends Closed without an error text.
TEST_P(StopMidBurstTest, NothingIsDeliveredAfterTheStop)
{
    const auto& c = GetParam();
    TWatchdog watchdog(20000, "a stop in the middle of a burst");
    struct ResetOnExit {
        ~ResetOnExit() { Application().ResetTerminated(); }
    } reset;
    constexpr std::uint32_t kCount = 400, kStopAt = 57;
    snoop_->ThreadSafe = c.threadSafe;
    snoop_->OnCapture = [&](TObject*, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        log_.Record(*snoop_, header, frame, 32);
        if (log_.Seen().back().Seq != kStopAt)
            return;
        switch (c.by) {
        case StopBy::Close: snoop_->Close(); break;
        case StopBy::ApplicationEnd: Application().Terminate(); break;
        case StopBy::Exception: throw std::runtime_error("handler failed");
        }
    };
    snoop_->Open();
    ASSERT_TRUE(snoop_->Active()) << snoop_->LastError();
    sender_->Send(0, kCount, 32);

    ASSERT_TRUE(ReaderEnded()) << "delivered " << log_.Count();
    EXPECT_FALSE(snoop_->Active());
    EXPECT_EQ(snoop_->LastError(), "");
    EXPECT_EQ(Sequence(), Range(kStopAt + 1));
    // Nothing comes later either.
    MainThread::WaitUntil([&] { return log_.Count() > kStopAt + 1; }, 300);
    EXPECT_EQ(log_.Count(), kStopAt + 1);
    log_.ExpectAnnouncedAhead();

    // The component opens again and delivers.
    Application().ResetTerminated();
    snoop_->OnCapture = [&](TObject*, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        log_.Record(*snoop_, header, frame, 32);
    };
    snoop_->Open();
    ASSERT_TRUE(snoop_->Active()) << snoop_->LastError();
    sender_->Send(1000, 3, 32);
    ASSERT_TRUE(MainThread::WaitUntil([&] { return log_.Count() == kStopAt + 4; }, 5000));
    snoop_->Close();
    const auto seq = Sequence();
    EXPECT_EQ(std::vector<std::uint32_t>(seq.end() - 3, seq.end()), (std::vector<std::uint32_t>{1000, 1001, 1002}));
}

INSTANTIATE_TEST_SUITE_P(Veth, StopMidBurstTest, testing::ValuesIn(std::vector<StopCase>{
    // name                          thread-safe  stop by
    {"CloseOnMainThread",            true,        StopBy::Close},
    {"CloseOnReaderThread",          false,       StopBy::Close},
    {"ApplicationEndOnMainThread",   true,        StopBy::ApplicationEnd},
    {"ApplicationEndOnReaderThread", false,       StopBy::ApplicationEnd},
    {"ExceptionOnMainThread",        true,        StopBy::Exception},
    {"ExceptionOnReaderThread",      false,       StopBy::Exception},
}), [](const auto& info) { return std::string(info.param.name); });

// With deliveries on the reader thread, a Close on the main thread can come
// in the middle of a batch: the rest of that batch, read before the stop,
// is still delivered, and nothing after it.
TEST_F(VethBurst, CloseFromTheMainThreadMidBatchDeliversTheRestOfIt)
{
    TWatchdog watchdog(20000, "a Close while the reader delivers a batch");
    constexpr std::uint32_t kBurst = 20;  // fits one announcement
    // The handler holds the reader at datagram 0, alone in its batch, and at
    // datagram 1, the first of the next batch, until the test lets it go on.
    std::mutex mutex;
    std::condition_variable changed;
    int holding = -1, released = -1;
    snoop_->ThreadSafe = false;
    snoop_->OnCapture = [&](TObject*, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        log_.Record(*snoop_, header, frame, 32);
        const int seq = int(log_.Seen().back().Seq);
        if (seq > 1)
            return;
        std::unique_lock lock(mutex);
        holding = seq;
        changed.notify_all();
        changed.wait(lock, [&] { return released >= seq; });
    };
    const auto heldAt = [&](int seq) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding == seq; });
    };
    const auto release = [&](int seq) {
        std::lock_guard lock(mutex);
        released = seq;
        changed.notify_all();
    };
    snoop_->Open();
    ASSERT_TRUE(snoop_->Active()) << snoop_->LastError();
    TSnoopStats before, now;
    ASSERT_TRUE(snoop_->Stats(before));

    sender_->Send(0, 1, 32);
    heldAt(0);
    // The burst waits in the kernel while the reader is held.
    sender_->Send(1, kBurst, 32);
    ASSERT_TRUE(MainThread::WaitUntil(
        [&] { return snoop_->Stats(now) && now.Received - before.Received >= kBurst + 1; }, 10000));
    release(0);
    heldAt(1);
    // The second batch as the reader read it, announced at once before its
    // first datagram was delivered.
    ASSERT_EQ(log_.Announcements(), 2u);
    const std::vector<std::uint32_t> batch = log_.Announced(1);
    TSnoopThread* reader = snoop_->ReaderThread();
    // Let the reader go on only once the stop has been asked for; it cannot
    // end before that, so the thread object is still there.
    std::thread releaser([&] {
        while (!reader->Terminated())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        release(1);
    });
    snoop_->Close();
    releaser.join();
    EXPECT_FALSE(snoop_->Active());

    ASSERT_GE(batch.size(), 2u) << "the kernel handed the burst over in pieces";
    std::vector<std::uint32_t> fromOne(batch.size());
    std::iota(fromOne.begin(), fromOne.end(), 1u);
    EXPECT_EQ(batch, fromOne);
    EXPECT_EQ(Sequence(), Range(std::uint32_t(batch.size()) + 1))
        << "the rest of the batch after the stop is delivered, nothing more";
    log_.ExpectAnnouncedAhead();
}

// ThreadSafe is read for every packet: switched off in the middle of a
// batch, the rest of that batch goes to the reader thread, still in order.
TEST_F(VethBurst, ThreadSafeSwitchedOffMidBurstMovesTheRestToTheReader)
{
    TWatchdog watchdog(20000, "switching ThreadSafe during a burst");
    constexpr std::uint32_t kCount = 400, kSwitchAt = 99;
    snoop_->OnCapture = [&](TObject*, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        log_.Record(*snoop_, header, frame, 32);
        if (log_.Seen().back().Seq == kSwitchAt)
            snoop_->ThreadSafe = false;
    };
    snoop_->Open();
    ASSERT_TRUE(snoop_->Active()) << snoop_->LastError();
    sender_->Send(0, kCount, 32);
    ASSERT_TRUE(MainThread::WaitUntil([&] { return log_.Count() >= kCount; }, 10000)) << log_.Count();
    snoop_->Close();

    EXPECT_EQ(Sequence(), Range(kCount));
    log_.ExpectAnnouncedAhead();
    for (const TSeen& s : log_.Seen()) {
        SCOPED_TRACE(s.Seq);
        EXPECT_EQ(s.Thread == mainThread_, s.Seq <= kSwitchAt);
        EXPECT_EQ(s.OnReaderThread, s.Seq > kSwitchAt);
        EXPECT_TRUE(s.BytesIntact);
    }
}

} // namespace
