// SPDX-License-Identifier: GPL-3.0-or-later
// The component's settings, Start and Stop on the loopback adapter, the dump
// file, and destruction while capturing.

#include "TestFrames.h"
#include "TestSupport.h"
#include "tests/capture/TestSupport.h"

#include "platform/Paths.h"
#include "platform/Threads.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Keeps an environment variable changed for one scope.
class EnvOverride {
public:
    // Saves the current value before changing it, so the destructor can restore it. A null value
    // unsets the variable for the scope. The name pointer is kept as given, so it must outlive the
    // object.
    EnvOverride(const char* name, const char* value) : name_(name)
    {
        // old_ stays empty when the variable was unset, so the destructor unsets it again instead
        // of setting it to an empty value.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Runs in reverse order of construction, so nested overrides of the same variable unwind back
    // to the outermost saved value.
    ~EnvOverride()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Gives the position of "lo" in AdapterNames, or -1 when it is absent; the tests put this result
// straight into AdapterIndex.
int LoopbackIndex(const TVarno& varno)
{
    const auto& names = varno.AdapterNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "lo")
            return int(i);
    return -1;
}

// Reads the whole file as raw bytes; a missing file gives an empty vector because the stream fails
// on open.
std::vector<std::uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Assembles a little-endian 32-bit value from four bytes, so the caller must ensure at + 3 is
// inside b. For example, bytes D4 C3 B2 A1 give 0xA1B2C3D4.
std::uint32_t LE32(const std::vector<std::uint8_t>& b, size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Sends UDP datagrams to 127.0.0.1:port until stopped.
class LoopbackSender {
public:
    // The thread starts in the initializer list, so port_ and stop_ must be declared before
    // thread_ to be initialised before Run reads them.
    explicit LoopbackSender(std::uint16_t port) : port_(port), thread_([this] { Run(); }) {}
    // Setting stop_ ends the loop within about one 2 ms pause, and join waits for the socket to be
    // closed.
    ~LoopbackSender()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void Run()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sizeof includes the terminating NUL, so each datagram carries 21 bytes: 20 characters
        // plus one. This is the 21 in the DataAmount checks below.
        const char payload[] = "varno component test";
        while (!stop_) {
            sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not synchronisation
        }
        close(fd);
    }

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ComponentCore : public ::testing::Test {
protected:
    // Builds one QCoreApplication for the whole process, which the name-query timer needs. argc
    // and argv are static because Qt keeps referring to them after construction.
    static void SetUpTestSuite()
    {
        // The name-query timer is a Qt timer.
        static int argc = 1;
        static char name[] = "component_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    // The dump file goes to a private folder of this test.
    ScratchDir runtime;
    // runtime is declared before xdg, so the folder exists before its path is exported. On
    // teardown the variable is restored before the folder goes. Each test therefore gets its own
    // DumpFilePath.
    EnvOverride xdg{"XDG_RUNTIME_DIR", runtime.Path().c_str()};
};

TEST_F(ComponentCore, ConstructionDefaults)
{
    TVarno varno;
    EXPECT_EQ(varno.AdapterIndex, 0);
    EXPECT_FALSE(varno.NameResolution());
    EXPECT_EQ(varno.MaximumNameQueryThreads, 2);
    EXPECT_TRUE(varno.LoadAndSaveIPNames);
    EXPECT_EQ(varno.ListenMethod, 0);
    EXPECT_EQ(varno.NodeLifeTime, 10);
    EXPECT_TRUE(varno.ListFirstRangeMatchOnly);
    EXPECT_TRUE(varno.AllowRanges.empty());
    EXPECT_TRUE(varno.NodeList().empty());
    EXPECT_TRUE(varno.RouteList().empty());
    EXPECT_TRUE(varno.NameQueryQueue.empty());
    EXPECT_EQ(varno.RunningNameQueries(), 0);
    EXPECT_EQ(varno.CurrentStamp(), 0);
    EXPECT_FALSE(varno.Capturing());
    EXPECT_EQ(varno.DumpFileName(), "");
    EXPECT_EQ(varno.AdapterDescriptions().size(), varno.AdapterNames().size());
    EXPECT_GE(LoopbackIndex(varno), 0) << "the adapter list holds the loopback adapter";
}

// Turning name resolution on, with queued addresses and a higher thread limit, only changes the
// flag: no query runs and the queue stays at two entries.
TEST_F(ComponentCore, NameResolutionIsTheTimerStateAndStartsNothing)
{
    TVarno varno;
    varno.NameQueryQueue = {"10.0.0.1", "10.0.0.2"};
    varno.SetNameResolution(true);
    EXPECT_TRUE(varno.NameResolution());
    varno.MaximumNameQueryThreads = 5;
    EXPECT_EQ(varno.RunningNameQueries(), 0);
    EXPECT_EQ(varno.NameQueryQueue.size(), 2u);
    varno.SetNameResolution(false);
    EXPECT_FALSE(varno.NameResolution());
}

// Only -1 raises here; other bad indexes set CaptureLastError instead (see the next test). No
// error text is left and no dump file is made.
TEST_F(ComponentCore, StartWithoutAdapterRaises)
{
    TVarno varno;
    varno.AdapterIndex = -1;
    try {
        varno.Start();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "You must choose an adapter index");
    }
    EXPECT_FALSE(varno.Capturing());
    EXPECT_EQ(varno.CaptureLastError(), "");
    EXPECT_FALSE(fs::exists(TVarno::DumpFilePath()));
}

// Tries the first index past the end, one well past it, and -2. Each is reported through
// CaptureLastError without throwing and without a dump file.
TEST_F(ComponentCore, StartWithAnIndexOutsideTheListDoesNotCapture)
{
    TVarno varno;
    for (const int index : {int(varno.AdapterNames().size()), int(varno.AdapterNames().size()) + 7, -2}) {
        varno.AdapterIndex = index;
        EXPECT_NO_THROW(varno.Start()) << "index " << index;
        EXPECT_FALSE(varno.Capturing()) << "index " << index;
        EXPECT_EQ(varno.CaptureLastError(), "Snoop Error: Invalid AdapterName") << "index " << index;
        EXPECT_FALSE(fs::exists(TVarno::DumpFilePath())) << "index " << index;
    }
}

TEST_F(ComponentCore, StartCapturesOnLoopbackAndStopDeletesTheDumpFile)
{
    TVarno varno;
    varno.AdapterIndex = LoopbackIndex(varno);
    ASSERT_GE(varno.AdapterIndex, 0);
    // A rule that accepts everything makes each packet match rule 1 alone, which is why
    // MatchedRanges is "1".
    varno.AllowRanges.push_back(AnyRule());
    varno.ListFirstRangeMatchOnly = false;
    varno.NodeNamesFile = runtime.File("Nodes.ini");
    Recorder rec;
    rec.Attach(varno);

    varno.Start();
    ASSERT_TRUE(varno.Capturing()) << varno.CaptureLastError();
    const std::string dump = TVarno::DumpFilePath();
    EXPECT_EQ(varno.DumpFileName(), dump);
    EXPECT_EQ(fs::path(dump).parent_path(), runtime.Path());
    EXPECT_EQ(fs::path(dump).filename(), "temp.$$$");

    // libpcap's file header only: magic, version 2.4, snapshot length 68, Ethernet.
    const auto header = ReadBytes(dump);
    // The file holds the 24-byte pcap global header: magic at 0, snapshot length at 16 and link
    // type at 20.
    ASSERT_EQ(header.size(), 24u);
    EXPECT_EQ(LE32(header, 0), 0xA1B2C3D4u);
    EXPECT_EQ(LE32(header, 16), 68u);
    EXPECT_EQ(LE32(header, 20), std::uint32_t(DLT_EN10MB));

    // Real datagrams on the adapter reach the handler on this thread.
    const std::uint16_t port = 47000 + std::uint16_t(getpid() % 1000);
    {
        // The sender lives only inside this block, so its thread is joined before the recorded
        // events are examined.
        LoopbackSender sender(port);
        // The handler runs on this thread, so WaitUntil must keep the main thread servicing events
        // while it polls. It fails the test if the condition is not met within 10000.
        const bool seen = MainThread::WaitUntil(
            [&] {
                for (const auto& e : rec.Events)
                    if (e.Kind == "UDPUpdate" && e.DestPort == port)
                        return true;
                return false;
            },
            10000);
        ASSERT_TRUE(seen) << "no datagram to port " << port << " seen";
    }
    for (const auto& e : rec.Events) {
        if (e.Kind != "UDPUpdate" || e.DestPort != port)
            continue;
        EXPECT_EQ(e.SourceIP, "127.0.0.1");
        EXPECT_EQ(e.DestIP, "127.0.0.1");
        // 20 bytes of IP header, 8 of UDP header and 21 of payload make 49. The link header is not
        // counted.
        EXPECT_EQ(e.DataAmount, 20 + 8 + 21);
        EXPECT_EQ(e.MatchedRanges, "1");
        EXPECT_EQ(e.Sender, &varno);
    }
    EXPECT_GE(varno.FindTerminatingNode("127.0.0.1"), 0);
    // Captured packets reach the handlers only; the dump file stays at its 24-byte header.
    EXPECT_EQ(ReadBytes(dump).size(), 24u) << "no packet is written to the dump file";

    varno.Stop();
    EXPECT_FALSE(varno.Capturing());
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_GE(varno.FindTerminatingNode("127.0.0.1"), 0) << "Stop keeps the hosts";
}

// A tun adapter gives raw IP: Start takes its link type from the capture,
// the dump file says it, and the packets written into the adapter are
// counted as on Ethernet.
TEST_F(ComponentCore, StartTakesTheAdaptersLinkTypeAndCountsItsPackets)
{
    captest::TTunInterface tun;
    if (!tun.Created())
        GTEST_SKIP() << "cannot create a tun interface here";
    TVarno varno;
    const auto& names = varno.AdapterNames();
    // If the tun name is not found, find returns end and the index equals the list size, which the
    // next assertion rejects.
    varno.AdapterIndex = int(std::find(names.begin(), names.end(), tun.Name()) - names.begin());
    ASSERT_LT(std::size_t(varno.AdapterIndex), names.size());
    varno.AllowRanges.push_back(AnyRule());
    varno.NodeNamesFile = runtime.File("Nodes.ini");
    Recorder rec;
    rec.Attach(varno);
    // LinkType starts as Ethernet; the check after Start shows that Start replaces it with the
    // adapter's own type.
    ASSERT_EQ(varno.LinkType, DLT_EN10MB);

    varno.Start();
    ASSERT_TRUE(varno.Capturing()) << varno.CaptureLastError();
    EXPECT_EQ(varno.LinkType, DLT_RAW);
    const auto header = ReadBytes(TVarno::DumpFilePath());
    ASSERT_EQ(header.size(), 24u);
    EXPECT_EQ(LE32(header, 20), 101u) << "LINKTYPE_RAW, as capture files number raw IP";

    testframes::Packet udp;
    udp.Protocol = testframes::kUDP;
    udp.Source = 0xC0000207;  // 192.0.2.7
    udp.Dest = 0xC6336409;    // 198.51.100.9
    udp.SourcePort = 4321;
    udp.DestPort = 53;
    udp.PayloadLength = 100;
    testframes::Packet tcp = udp;
    tcp.Protocol = testframes::kTCP;
    tcp.DestPort = 443;
    tcp.PayloadLength = 0;
    for (const auto& p : {udp, tcp})
        ASSERT_TRUE(tun.Write(testframes::Relink(testframes::Build(p), DLT_RAW)));
    std::vector<std::string> updates;
    const auto seen = [&] {
        updates.clear();
        for (const auto& e : rec.Events)
            if (e.Kind == "UDPUpdate" || e.Kind == "TCPUpdate")
                updates.push_back(e.Kind + " " + e.SourceIP + ":" + std::to_string(e.SourcePort) + " " + e.DestIP +
                                  ":" + std::to_string(e.DestPort) + " " + std::to_string(e.DataAmount) + " " +
                                  e.MatchedRanges);
        // The list is rebuilt on every poll, so after the wait it holds exactly the updates seen
        // so far.
        return updates.size() >= 2;
    };
    ASSERT_TRUE(MainThread::WaitUntil(seen, 10000)) << updates.size();
    // UDP counts 20 + 8 + 100 = 128 and TCP counts 20 + 20 + 0 = 40, the same figures the Ethernet
    // case would give.
    EXPECT_EQ(updates, (std::vector<std::string>{"UDPUpdate 192.0.2.7:4321 198.51.100.9:53 128 1",
                                                 "TCPUpdate 192.0.2.7:4321 198.51.100.9:443 40 1"}));
    // Both packets share one host pair, so they add to a single route whose total is 168.
    ASSERT_EQ(varno.RouteList().size(), 1u);
    EXPECT_EQ(varno.RouteList()[0]->TotalDataAmount(), 128 + 40);
    varno.Stop();
}

TEST_F(ComponentCore, StartTwiceKeepsCapturingAndRecreatesTheDumpFile)
{
    TVarno varno;
    varno.AdapterIndex = LoopbackIndex(varno);
    ASSERT_GE(varno.AdapterIndex, 0);
    varno.Start();
    ASSERT_TRUE(varno.Capturing());
    const std::string dump = TVarno::DumpFilePath();
    // Extra bytes after the header let the next check show that a second Start rewrites the file
    // back to 24 bytes.
    std::ofstream(dump, std::ios::app) << "stray bytes after the header";
    ASSERT_GT(fs::file_size(dump), 24u);

    EXPECT_NO_THROW(varno.Start());
    EXPECT_TRUE(varno.Capturing());
    // The open capture is kept and only the error text reports the repeated Start.
    EXPECT_EQ(varno.CaptureLastError(), "Snoop Error: Already open");
    EXPECT_EQ(fs::file_size(dump), 24u);

    varno.Stop();
    EXPECT_FALSE(fs::exists(dump));
    // A new Start after Stop opens again.
    varno.Start();
    EXPECT_TRUE(varno.Capturing());
    EXPECT_TRUE(fs::exists(dump));
    varno.Stop();
}

TEST_F(ComponentCore, StopWithoutStartOnlyDeletesTheDumpFile)
{
    TVarno varno;
    EXPECT_NO_THROW(varno.Stop()) << "nothing to delete";
    // The file is written after the first Stop, so the second Stop shows that deletion happens
    // even without a capture.
    std::ofstream(TVarno::DumpFilePath()) << "left from an earlier run";
    varno.Stop();
    EXPECT_FALSE(fs::exists(TVarno::DumpFilePath()));
    EXPECT_FALSE(varno.Capturing());
}

TEST_F(ComponentCore, PlantedLinkIsNotFollowed)
{
    const std::string victim = runtime.File("victim");
    std::ofstream(victim) << "precious";
    // The dump path is a link to another file. Start must fail rather than write through it.
    fs::create_symlink(victim, TVarno::DumpFilePath());

    TVarno varno;
    varno.AdapterIndex = LoopbackIndex(varno);
    try {
        varno.Start();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // rfind with position 0 tests for the prefix, so the message must begin with "Start
        // error\r\n".
        EXPECT_EQ(e.Message().rfind("Start error\r\n", 0), 0u) << e.Message();
        EXPECT_GT(e.Message().size(), std::string("Start error\r\n").size()) << "the reason follows";
    }
    // The capture is opened before the dump file fails, and the error does not close it; Stop is
    // still needed.
    EXPECT_TRUE(varno.Capturing()) << "the capture stays open";
    varno.Stop();
    EXPECT_FALSE(varno.Capturing());
    EXPECT_FALSE(fs::is_symlink(TVarno::DumpFilePath()));
    // "precious" is 8 bytes, so the target keeps its original contents.
    EXPECT_EQ(ReadBytes(victim).size(), 8u) << "the link's target is untouched";
}

TEST_F(ComponentCore, ForeignRuntimeFolderIsRefused)
{
    // No XDG_RUNTIME_DIR: the state folder that would name the private
    // folder is open to everyone, so no link in it can be trusted.
    EnvOverride noXdg("XDG_RUNTIME_DIR", nullptr);
    EnvOverride state("XDG_STATE_HOME", runtime.Path().c_str());
    const std::string foreign = runtime.File("varno");
    // chmod follows mkdir because the umask can remove bits from the mode passed to mkdir.
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0777), 0);

    TVarno varno;
    varno.AdapterIndex = LoopbackIndex(varno);
    try {
        varno.Start();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message().rfind("Start error\r\n", 0), 0u) << e.Message();
    }
    EXPECT_TRUE(varno.Capturing());
    EXPECT_TRUE(fs::is_empty(foreign)) << "nothing is created in a folder others can write";
    EXPECT_NO_THROW(varno.Stop());
    EXPECT_FALSE(varno.Capturing());
}

TEST_F(ComponentCore, DestructionWhileCapturingRaisesNothing)
{
    // Held through unique_ptr so the component can be destroyed while the sender thread is still
    // sending.
    auto varno = std::make_unique<TVarno>();
    varno->AdapterIndex = LoopbackIndex(*varno);
    varno->AllowRanges.push_back(AnyRule());
    varno->NodeNamesFile = runtime.File("Nodes.ini");
    std::atomic<bool> destroying{false};
    std::atomic<int> lateEvents{0};
    int updates = 0;
    // Counts every UDP update, but adds to lateEvents only once destroying is set.
    varno->OnUDPNetworkTrafficUpdate = [&](TObject*, const std::string&, const std::string&, int, int, int, int,
                                           const std::string&) {
        ++updates;
        lateEvents += destroying;
    };
    // Deletion events count as late at any moment: the test never ages or deletes, so destruction
    // must not announce removals.
    varno->OnBeforeDeleteLinkRoute = [&](TObject*, TLinkRoute*) { ++lateEvents; };
    varno->OnBeforeDeleteTerminatingNode = [&](TObject*, TTerminatingNode*) { ++lateEvents; };
    varno->OnAfterAddTerminatingNode = [&](TObject*, TTerminatingNode*) { lateEvents += destroying; };
    varno->OnAfterAddLinkRoute = [&](TObject*, TLinkRoute*) { lateEvents += destroying; };

    varno->Start();
    ASSERT_TRUE(varno->Capturing());
    {
        LoopbackSender sender(std::uint16_t(46000 + getpid() % 1000));
        ASSERT_TRUE(MainThread::WaitUntil([&] { return updates >= 5; }, 10000));
        ASSERT_FALSE(varno->RouteList().empty());
        // Traffic keeps arriving while the component goes.
        destroying = true;
        varno.reset();
    }
    // No handler ran once destruction began, and no deletion was announced.
    EXPECT_EQ(lateEvents, 0);
    // The dump file stays: only Stop deletes it.
    EXPECT_TRUE(fs::exists(TVarno::DumpFilePath()));
}

} // namespace
