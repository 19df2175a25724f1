// SPDX-License-Identifier: GPL-3.0-or-later
// varno-livecount, the live benchmark's counter, on loopback in a network
// namespace of its own: datagrams of known sizes to two ports must come out
// in its report exactly, and the report must agree with the shared block
// that it counted into, one change per packet, since both come from the
// tray's counting cycle.

#include "sharedmap/SharedMemoryMap.h"
#include "tests/ranges/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/OwnNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string LiveCount = std::string(VARNO_BIN_DIR) + "/varno-livecount";

class OwnNetwork : public ::testing::Environment {
public:
    void SetUp() override { EnterOwnNetworkNamespace(); }
};

[[maybe_unused]] ::testing::Environment* const g_ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// A UDP socket bound on loopback, so that datagrams to it get no ICMP reply
// that would be one more frame.
struct TUdpSocket {
    int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    explicit TUdpSocket(int port = 0)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind a UDP socket on loopback");
    }
    ~TUdpSocket() { ::close(Fd); }
    void SendTo(int port, std::size_t bytes) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string payload(bytes, 'v');
        if (::sendto(Fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a)
            != ssize_t(payload.size()))
            throw std::runtime_error("sendto failed");
    }
};

struct TReported {
    std::string Name;
    std::uint64_t Packets = 0, Bytes = 0;
};

TEST(LiveCount, ReportsExactlyWhatItCountedIntoTheBlock)
{
    TTempDir dir{"varno-livecount"};
    // Gives the test a fresh `run` folder in its temporary directory with owner-only permissions,
    // and points XDG_RUNTIME_DIR at it. Both this process and the counter it starts inherit that
    // setting.
    fs::create_directory(dir.Path() / "run", dir.Path());
    fs::permissions(dir.Path() / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir.Path() / "run").c_str(), 1);
    const fs::path ranges = dir.Path() / "ranges.ini";
    std::ofstream(ranges) << "[Range 1]\nDisplay Name=All\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                             "Source Ports=*ANY*\nDest Ports=*ANY*\n"
                             "[Range 2]\nDisplay Name=To 5001\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                             "Source Ports=*ANY*\nDest Ports=5001\n"
                             "[Range 3]\nDisplay Name=To 5002\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                             "Source Ports=*ANY*\nDest Ports=5002\n"
                             "[Range 4]\nDisplay Name=Elsewhere\nSource IPs=10.9.9.9\nDest IPs=*ANY*\n"
                             "Source Ports=*ANY*\nDest Ports=*ANY*\n";

    // Held here too, so that the block outlives the counter.
    TVarnoTraySharedMemoryMap block("LiveCountTest");
    // The counter is started later with `--map LiveCountTest`, the same name as this block, so the
    // test can read what it counted.
    ASSERT_TRUE(block.Open());

    // An IPv4 and UDP header before every payload.
    const std::vector<std::size_t> to5001 = {1, 100, 1400, 37};
    // A zero-length payload still makes a 28-byte frame, so it must count as a packet.
    const std::vector<std::size_t> to5002 = {0, 512, 9};
    // 4 + 3 = 7 frames, passed as --frames to tell the counter how many to wait for.
    const std::size_t frames = to5001.size() + to5002.size();
    std::uint64_t bytes5001 = 0, bytes5002 = 0;
    // Worked example: the payloads to 5001 total 1538, so bytes5001 = 4·28 + 1538 = 1650. For
    // 5002, bytes5002 = 3·28 + 521 = 605, and range 1 expects 2255.
    for (const std::size_t n : to5001)
        bytes5001 += 28 + n;
    for (const std::size_t n : to5002)
        bytes5002 += 28 + n;

    // The sinks are bound before the counter starts, so every datagram has a listener. Port 0 lets
    // the kernel choose the sender's port.
    const TUdpSocket sender, sink1(5001), sink2(5002);
    // The paths are wrapped in single quotes for the shell that popen runs. The counter stops
    // after the given number of frames, after 5000 ms idle, or after 30000 ms in all.
    const std::string command = "'" + LiveCount + "' lo '" + ranges.string() + "' --map LiveCountTest --frames "
                                + std::to_string(frames) + " --idle-ms 5000 --timeout-ms 30000";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char line[4096];
    // Nothing is sent until the counter's first line is exactly "ready". Packets sent before its
    // capture opens would not be counted and the figures would fall short.
    const bool ready = std::fgets(line, sizeof line, out) && std::string(line) == "ready\n";
    if (ready) {
        // Sends alternate between the ports, 5001 then 5002 for each index, until the longer list
        // is used up.
        for (std::size_t i = 0; i < to5002.size() || i < to5001.size(); ++i) {
            if (i < to5001.size())
                sender.SendTo(5001, to5001[i]);
            if (i < to5002.size())
                sender.SendTo(5002, to5002[i]);
        }
        // Collects the report until the counter exits and closes the pipe.
        while (std::fgets(line, sizeof line, out))
            text += line;
    }
    // The pipe is closed before any assertion, so a failing ASSERT never leaves the child running.
    // The status is a wait status, and 0 means a normal exit with code 0.
    const int status = ::pclose(out);
    ASSERT_TRUE(ready) << "the capture did not open";
    ASSERT_EQ(status, 0) << text;

    EXPECT_NE(text.find("\"dropped\": 0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"delivered\": " + std::to_string(frames) + ","), std::string::npos) << text;
    std::map<int, TReported> reported;
    // Each match fills one row from the captures: number, name, packets, bytes. A repeated number
    // overwrites the earlier row.
    const std::regex row(R"re(\{"number": (\d+), "name": "([^"]*)", "packets": (\d+), "bytes": (\d+)\})re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
        reported[std::stoi((*it)[1])] = {(*it)[2], std::stoull((*it)[3]), std::stoull((*it)[4])};

    const std::map<int, TReported> want = {
        {1, {"All", frames, bytes5001 + bytes5002}},
        {2, {"To 5001", to5001.size(), bytes5001}},
        {3, {"To 5002", to5002.size(), bytes5002}},
        {4, {"Elsewhere", 0, 0}},
    };
    // Exactly four rows are required; a missing or extra range fails here before the per-range
    // checks.
    ASSERT_EQ(reported.size(), want.size()) << text;
    for (const auto& [number, w] : want) {
        SCOPED_TRACE("range " + std::to_string(number));
        EXPECT_EQ(reported[number].Name, w.Name);
        EXPECT_EQ(reported[number].Packets, w.Packets);
        EXPECT_EQ(reported[number].Bytes, w.Bytes);
        // The block is indexed from 0 while range numbers start at 1. The name, total and period
        // must all match what the report printed.
        EXPECT_EQ(block.RangeName(number - 1), w.Name);
        EXPECT_EQ(block.TotalAmount(number - 1), std::int64_t(w.Bytes));
        EXPECT_EQ(block.PeriodAmount(number - 1), std::int64_t(w.Bytes));
    }
    // Loading the ranges was one change, and every packet one more.
    EXPECT_EQ(block.ChangeCount(), 1 + frames);
}

// What a failure quotes (the ranges file's name, what it holds, the
// adapter's name) reaches the terminal masked: controls show as '?'.
struct TFailureCase {
    const char* Name;
    // May hold control characters, since the first case builds the file name from one.
    std::string RangesName;  // in the test's folder
    std::string RangesText;  // none written when empty
    std::string Adapter;
    // Only the first % is replaced by the test's directory.
    std::string WantError;   // a % stands for the folder's path
};

// Makes gtest show a case by its Name instead of dumping the struct's bytes.
void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.Name; }

// A single valid range, so that in the adapter case only the adapter name can fail.
const std::string AllRanges = "[Range 1]\nDisplay Name=All\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                              "Source Ports=*ANY*\nDest Ports=*ANY*\n";

// Each case puts control characters (\x1b, \x07) into one quoted value. The expected message shows
// each of them as '?'. The first case writes no file at all, so the error is "no ranges".
const TFailureCase FailureCases[] = {
    {"RangesFileNamed", "no\x1b]0;title\x07.ini", "", "lo", "varno-livecount: %/no?]0;title?.ini: no ranges\n"},
    {"RangeValue", "bad.ini",
     "[Range 1]\nDisplay Name=All\nSource IPs=*ANY*\nDest IPs=*ANY*\nSource Ports=*ANY*\nDest Ports=8\x1b[2J0\n", "lo",
     "varno-livecount: %/bad.ini: range 1: '8?[2J0' is not a valid integer value\n"},
    {"AdapterNamed", "ranges.ini", AllRanges, "lo\x1b[31m", "varno-livecount: no capture adapter named lo?[31m\n"},
};

class LiveCountFailure : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(LiveCountFailure, QuotesMasked)
{
    const TFailureCase& c = GetParam();
    TTempDir dir{"varno-livecount"};
    fs::create_directory(dir.Path() / "run", dir.Path());
    fs::permissions(dir.Path() / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir.Path() / "run").c_str(), 1);
    const fs::path ranges = dir.Path() / c.RangesName;
    if (!c.RangesText.empty())
        std::ofstream(ranges) << c.RangesText;
    // Arguments go straight to the program with no shell in between, so names with control
    // characters arrive unchanged.
    const ProcessResult run = RunProcess({LiveCount, c.Adapter, ranges.string(), "--map", "LiveCountFailure"});
    std::string want = c.WantError;
    if (const auto folder = want.find('%'); folder != std::string::npos)
        want.replace(folder, 1, dir.Path().string());
    // A failure must exit with 1, write only the masked message to stderr, and print nothing on
    // stdout.
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Err, want);
    EXPECT_EQ(run.Out, "");
}

// Each instance is named after its case's Name, giving names such as
// Quotes/LiveCountFailure.QuotesMasked/AdapterNamed.
INSTANTIATE_TEST_SUITE_P(Quotes, LiveCountFailure, ::testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
