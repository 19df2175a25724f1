// SPDX-License-Identifier: GPL-3.0-or-later
// Real public captures run through the packet handler, and the varno-replay
// program that does the same for users.

#include "TestSupport.h"
#include "platform/LocalMachineInfo.h"
#include "ranges/RangesFile.h"
#include "tests/ranges/RunProcess.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <tuple>

namespace {

using namespace testsupport;

// Capture files shared with link_captures.py and varno-replay; the file names in the tables below
// are relative to this directory.
const std::string PcapDir = VARNO_TESTDATA_DIR "/pcaps/";
// Ranges files and hand-made captures, such as ppp-link.pcap, that only these tests read.
const std::string DataDir = VARNO_SOURCE_DIR "/tests/component/data/";

// Reads every frame of a capture file through the component's handler.
struct Replay {
    // Counts every frame pcap_next_ex returned, whether or not the handler took it.
    std::uint64_t Frames = 0;
    std::uint64_t Counted = 0;  // frames the handler took as IPv4 TCP or UDP
    // One per update event; since each event must carry one packet, this equals Counted whenever
    // every counted frame matches some range, as it does under AnyRule.
    std::uint64_t Updates = 0;
    // Sum of the byte amounts of all update events, which the tests compare with IPv4 total
    // lengths rather than frame lengths.
    std::uint64_t Bytes = 0;
    // Keyed by the range numbers read from each event's matched-ranges text; a packet listed under
    // two ranges adds to both entries, so the entries may together exceed Updates.
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> PerRange;  // packets, bytes

    int LinkType = -1;  // as libpcap gives it for the file

    // The frames are of the file's link type, as varno-replay tells the
    // component.
    void Run(TVarno& varno, const std::string& file)
    {
        char errbuf[PCAP_ERRBUF_SIZE];
        // A failed open ends the test through ASSERT_NE, which returns from Run at once, leaving
        // LinkType at -1 and Frames at zero.
        pcap_t* p = pcap_open_offline(file.c_str(), errbuf);
        ASSERT_NE(p, nullptr) << errbuf;
        LinkType = pcap_datalink(p);
        // The component is told the link type before the first HandleFrame call below, so every
        // frame is read with the file's link layer.
        varno.LinkType = LinkType;
        // Parses the comma-separated text: for "2,4" the first pass finds the comma at 1 and
        // counts range 2, with start becoming 2; the next find fails, comma is clamped to the size
        // 3, range 4 is counted, and start 4 ends the loop.
        const auto count = [this](TObject*, const std::string&, const std::string&, int packets, int bytes, int,
                                  int, const std::string& ranges) {
            ++Updates;
            Bytes += std::uint64_t(bytes);
            // Each update is expected to cover exactly one frame, which keeps Updates comparable
            // with Counted.
            EXPECT_EQ(packets, 1);
            size_t start = 0;
            // The <= lets the last item, which has no comma after it, be parsed as well.
            while (start <= ranges.size()) {
                const size_t comma = std::min(ranges.find(',', start), ranges.size());
                auto& r = PerRange[std::stoi(ranges.substr(start, comma - start))];
                r.first += 1;
                r.second += std::uint64_t(bytes);
                start = comma + 1;
            }
        };
        // One counter serves both protocols, so Updates, Bytes and PerRange mix TCP and UDP.
        varno.OnTCPNetworkTrafficUpdate = count;
        varno.OnUDPNetworkTrafficUpdate = count;
        pcap_pkthdr* header;
        const u_char* data;
        // pcap_next_ex returns 1 for each frame read; end of file or an error gives another value
        // and stops the loop.
        while (pcap_next_ex(p, &header, &data) == 1) {
            ++Frames;
            // HandleFrame's bool is added as 0 or 1.
            Counted += varno.HandleFrame(header, data);
        }
        pcap_close(p);
    }
};

// One row of the table below: what replaying the file under a single match-everything range must
// give.
struct CaptureCase {
    const char* File;
    int LinkType;           // what libpcap makes of the file's link type
    std::uint64_t Frames;
    std::uint64_t Counted;  // IPv4 behind the link layer, protocol TCP or UDP
    std::uint64_t Bytes;    // their IPv4 total lengths
};

// Lets gtest name a failing case by its file alone.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.File; }

class RealCaptures : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(RealCaptures, AnyRangeCountsExactlyTheIPv4TCPAndUDPFrames)
{
    const CaptureCase& c = GetParam();
    TVarno varno;
    varno.LoadAndSaveIPNames = false;
    // A single range that accepts every packet, so every counted frame raises exactly one update.
    varno.AllowRanges.push_back(AnyRule());
    Replay replay;
    replay.Run(varno, PcapDir + c.File);

    EXPECT_EQ(replay.LinkType, c.LinkType);
    EXPECT_EQ(replay.Frames, c.Frames);
    EXPECT_EQ(replay.Counted, c.Counted);
    // Holds because AnyRule matches every IPv4 TCP/UDP frame and each update carries one packet.
    EXPECT_EQ(replay.Updates, c.Counted);
    // Bytes is summed from the update events, so this checks the IPv4 total lengths of the counted
    // frames.
    EXPECT_EQ(replay.Bytes, c.Bytes);
}

// Counted is below Frames where a capture holds other traffic. For example, the fragments capture
// has 601 frames, of which 576 are counted. In kakaotalk and m57-ipv4, every frame is counted.
INSTANTIATE_TEST_SUITE_P(CaptureFiles, RealCaptures,
                         ::testing::ValuesIn(std::vector<CaptureCase>{
                             // File                          Link type       Frames  Counted  Bytes
                             {"m57-day11-18-10k.pcap",        DLT_EN10MB,     10000,  8385,    2291329},
                             {"afs-udp-fragments.pcap",       DLT_EN10MB,     601,    576,     493998},
                             {"syslog-vlan-pppoe-6in4.pcap",  DLT_EN10MB,     94,     58,      8715},
                             {"kakaotalk-linux-sll.pcap",     DLT_LINUX_SLL,  3203,   3203,    384544},
                             // LINKTYPE_RAW (101) in the file.
                             {"m57-rawip.pcap",               DLT_RAW,        2280,   2253,    540945},
                             {"m57-ipv4.pcap",                DLT_IPV4,       2258,   2258,    561538},
                             {"m57-sll2.pcap",                DLT_LINUX_SLL2, 3000,   2640,    984044},
                         }),
                         [](const auto& info) {
                             // Builds the test name from the file name. "m57-day11-18-10k.pcap" is
                             // cut at the dot, loses its dashes to become "m57day111810k", and is
                             // cut at "day" to give "m57". Names without "day", such as
                             // "afsudpfragments", are kept whole.
                             std::string name = info.param.File;
                             name = name.substr(0, name.find('.'));
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name.substr(0, name.find("day"));
                         });

// Each range of a richer ranges file, in both matching modes, against the
// independent reading of the bytes in link_captures.py; the component fed
// directly and varno-replay alike.
TEST(CaptureFiles, EveryRangeOfEveryLinkTypeAgreesWithAnIndependentReading)
{
    const std::string ranges = DataDir + "link-ranges.ini";
    // Matches one JSON row of a range; groups 1 to 3 are number, packets and bytes, and the name
    // is skipped.
    const std::regex rangeRow(R"re(\{"number": (\d+), "name": "[^"]*", "packets": (\d+), "bytes": (\d+)\})re");
    using TCounts = std::map<int, std::pair<std::uint64_t, std::uint64_t>>;
    // A later row with the same number overwrites an earlier one; text without rows gives an empty
    // map.
    const auto rows = [&](const std::string& json) {
        TCounts counts;
        for (std::sregex_iterator it(json.begin(), json.end(), rangeRow), end; it != end; ++it)
            counts[std::stoi((*it)[1])] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
        return counts;
    };
    for (const char* file : {"m57-day11-18-10k.pcap", "kakaotalk-linux-sll.pcap", "m57-rawip.pcap", "m57-ipv4.pcap",
                             "m57-sll2.pcap"}) {
        // Both matching modes: every-match lists each accepting range, while first-match lists
        // only the first in list order.
        for (const bool firstMatch : {false, true}) {
            SCOPED_TRACE(std::string(file) + (firstMatch ? ", first match" : ", every match"));
            // The script reads the capture bytes itself and gets the same --first-match flag as
            // varno-replay.
            std::vector<std::string> reading = {"python3", VARNO_TESTDATA_DIR "/pcaps/link_captures.py", "count",
                                                PcapDir + file, ranges};
            std::vector<std::string> replayed = {VARNO_BIN_DIR "/varno-replay", PcapDir + file, ranges, "--json"};
            if (firstMatch) {
                reading.push_back("--first-match");
                replayed.push_back("--first-match");
            }
            const ProcessResult independent = RunProcess(reading);
            ASSERT_EQ(independent.ExitStatus, 0) << independent.Err;
            const TCounts expected = rows(independent.Out);
            // The ranges file has seven ranges, and the script prints a row for each, empty or
            // not.
            ASSERT_EQ(expected.size(), 7u) << independent.Out;
            // Nothing to compare when every range is empty.
            ASSERT_GT(expected.at(1).first, 1000u);

            // varno-replay runs here without --local-ip, the case the direct run below reproduces
            // with LocalIPAddress().
            const ProcessResult program = RunProcess(replayed);
            ASSERT_EQ(program.ExitStatus, 0) << program.Err;
            // The program's JSON rows must give exactly the script's map, zero rows included.
            EXPECT_EQ(rows(program.Out), expected) << program.Out;

            TVarno varno;
            varno.LoadAndSaveIPNames = false;
            // Follows the loop's mode so the direct run lists ranges the same way as both
            // programs.
            varno.ListFirstRangeMatchOnly = firstMatch;
            // varno-replay without --local-ip takes this machine's address.
            LoadRangesFile(ranges, LocalIPAddress(), [&](int, const TRangeTexts&, std::unique_ptr<TAllowRange> rule) {
                // Rules are appended in callback order, so a rule's position in AllowRanges gives
                // the range number that appears in event texts.
                varno.AllowRanges.push_back(std::move(rule));
            });
            Replay replay;
            replay.Run(varno, PcapDir + file);
            TCounts direct;
            // Ranges that no event named get a zero pair, because the expected map holds all seven
            // and the maps must compare equal.
            for (int n = 1; n <= 7; ++n)
                direct[n] = replay.PerRange.count(n) ? replay.PerRange[n] : std::pair<std::uint64_t, std::uint64_t>{};
            EXPECT_EQ(direct, expected);
        }
    }
}

TEST(CaptureFiles, EveryMatchingRangeCountsThePacket)
{
    // Range 2: source ports from 1024, read at IPv4 offset 20 also for
    // non-first fragments.
    TVarno varno;
    // Every matching range is listed, so a packet accepted by both rules adds to both entries.
    varno.ListFirstRangeMatchOnly = false;
    varno.LoadAndSaveIPNames = false;
    varno.AllowRanges.push_back(AnyRule());
    // Accepts only source ports 1024 to 65535; 556 of the capture's 576 counted packets qualify.
    varno.AllowRanges.push_back(Rule("*ANY*", "*ANY*", "1024-65535", "*ANY*"));
    Replay replay;
    replay.Run(varno, PcapDir + "afs-udp-fragments.pcap");
    // Range 1 gets the same totals as this capture's row in the table test.
    EXPECT_EQ(replay.PerRange[1], (std::pair<std::uint64_t, std::uint64_t>{576, 493998}));
    EXPECT_EQ(replay.PerRange[2], (std::pair<std::uint64_t, std::uint64_t>{556, 469436}));
    // No third key appears, since PerRange gains only numbers named in event texts.
    EXPECT_EQ(replay.PerRange.size(), 2u);
}

// A derived capture holds the same IP packets as a run of the Ethernet one:
// every event, with its data, every host and every pair must come out the
// same from both, with and without data handlers.
TEST(CaptureFiles, EveryLinkLayerGivesTheSameEventsHostsAndPairs)
{
    // Each derived file was made from Ethernet frames First up to End, exclusive, of the day-11
    // capture, keeping only the listed EtherTypes.
    struct Derived {
        const char* File;
        std::size_t First, End;  // the Ethernet frames it was made from
        std::set<std::uint16_t> EtherTypes;  // those kept; empty: all
    };
    // 0x0800 is IPv4 and 0x86DD IPv6; the sll2 file keeps frames 5000 to 7999 of every type.
    const Derived derived[] = {
        {"m57-rawip.pcap", 0, 3000, {0x0800, 0x86DD}},
        {"m57-ipv4.pcap", 3000, 6000, {0x0800}},
        {"m57-sll2.pcap", 5000, 8000, {}},
    };
    using TSeen = std::tuple<std::string, std::string, std::string, int, int, int, int, std::string,
                             std::vector<std::uint8_t>, int, std::int64_t, std::int64_t>;
    // What one TVarno shows after the replay: each event with all its fields, the hosts in list
    // order, and the pairs with their totals.
    struct Picture {
        std::vector<TSeen> Events;
        std::vector<std::string> Hosts;
        std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> Pairs;
    };
    // Reads each list in its stored order, so equality checks order as well as content.
    const auto picture = [](TVarno& varno, const Recorder& rec) {
        Picture p;
        for (const Event& e : rec.Events)
            p.Events.emplace_back(e.Kind, e.SourceIP, e.DestIP, e.PacketAmount, e.DataAmount, e.SourcePort,
                                  e.DestPort, e.MatchedRanges, e.Data, e.DataLen, e.RoutePackets, e.RouteBytes);
        for (const auto& n : varno.NodeList())
            p.Hosts.push_back(n->IPAddress());
        for (const auto& r : varno.RouteList())
            p.Pairs.emplace_back(r->SourceNode()->IPAddress(), r->DestNode()->IPAddress(), r->TotalPacketAmount(),
                                 r->TotalDataAmount());
        return p;
    };
    for (const Derived& d : derived) {
        // With data handlers attached, packets with payload go to data events instead of the host
        // and pair lists, and the two files must still agree.
        for (const bool dataHandlers : {false, true}) {
            SCOPED_TRACE(std::string(d.File) + (dataHandlers ? ", data handlers" : ""));
            TVarno fromFile, fromEthernet;
            Recorder fileEvents, ethernetEvents;
            // Both objects get the same two ranges, one for everything and one for 192.168.1.*
            // sources, with every match listed, so texts read "1" or "1,2".
            for (auto [varno, rec] : {std::pair{&fromFile, &fileEvents}, std::pair{&fromEthernet, &ethernetEvents}}) {
                varno->LoadAndSaveIPNames = false;
                varno->ListFirstRangeMatchOnly = false;
                varno->AllowRanges.push_back(AnyRule());
                varno->AllowRanges.push_back(Rule("192.168.1.*", "*ANY*", "*ANY*", "*ANY*"));
                rec->Attach(*varno, dataHandlers);
            }
            // Every frame of the file; the Ethernet frames it was made from.
            for (const bool ethernet : {false, true}) {
                char errbuf[PCAP_ERRBUF_SIZE];
                pcap_t* p = pcap_open_offline((PcapDir + (ethernet ? "m57-day11-18-10k.pcap" : d.File)).c_str(),
                                              errbuf);
                ASSERT_NE(p, nullptr) << errbuf;
                TVarno& varno = ethernet ? fromEthernet : fromFile;
                varno.LinkType = pcap_datalink(p);
                // Only the source capture may be Ethernet, and the derived file must not be.
                ASSERT_EQ(varno.LinkType == DLT_EN10MB, ethernet);
                pcap_pkthdr* h;
                const u_char* bytes;
                // In the Ethernet run, i is the frame index and the loop stops at End. Frames
                // before First, or of an EtherType not kept, are read but not handed over. Every
                // frame of the derived file goes in.
                for (std::size_t i = 0; pcap_next_ex(p, &h, &bytes) == 1 && (!ethernet || i < d.End); ++i) {
                    // Bytes 12 and 13 are the Ethernet type field; the value is used only in the
                    // Ethernet run.
                    const std::uint16_t etherType = std::uint16_t(bytes[12] << 8 | bytes[13]);
                    if (!ethernet || (i >= d.First && (d.EtherTypes.empty() || d.EtherTypes.count(etherType))))
                        varno.HandleFrame(h, bytes);
                }
                pcap_close(p);
            }

            const Picture a = picture(fromFile, fileEvents), b = picture(fromEthernet, ethernetEvents);
            // Guards against two empty pictures comparing equal.
            ASSERT_GT(a.Events.size(), 2000u);
            EXPECT_TRUE(a.Events == b.Events);
            EXPECT_EQ(a.Hosts, b.Hosts);
            EXPECT_TRUE(a.Pairs == b.Pairs);
            // Pair counts are checked only without data handlers, where every matched packet is
            // recorded.
            if (!dataHandlers) {
                EXPECT_GT(a.Pairs.size(), 40u);
            }
        }
    }
}

// The hosts and host pairs, against a count made here from the raw bytes.
TEST(CaptureFiles, HostsAndPairsOfARealCapture)
{
    TVarno varno;
    varno.LoadAndSaveIPNames = false;
    varno.AllowRanges.push_back(AnyRule());
    // Filled in the order the component adds hosts, to be compared with the order derived from the
    // bytes below.
    std::vector<std::string> firstSeen;
    varno.OnAfterAddTerminatingNode = [&](TObject*, TTerminatingNode* n) { firstSeen.push_back(n->IPAddress()); };
    Replay replay;
    replay.Run(varno, PcapDir + "m57-day11-18-10k.pcap");

    std::vector<std::uint32_t> order;
    std::set<std::uint32_t> hosts;
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::uint64_t routePackets = 0;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline((PcapDir + "m57-day11-18-10k.pcap").c_str(), errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
        // Reads Ethernet and IPv4 at fixed offsets. The 38 bytes cover 14 of Ethernet, 20 of IPv4
        // and the 4 port bytes. Bytes 12 and 13 must give type 0x0800. Byte 23 is the IPv4
        // protocol, 6 for TCP or 17 for UDP.
        if (h->caplen < 38 || d[12] != 0x08 || d[13] != 0x00 || (d[23] != 6 && d[23] != 17))
            continue;
        // Bytes 26 to 29 are the IPv4 source address, taken big-endian.
        const std::uint32_t s = std::uint32_t(d[26]) << 24 | d[27] << 16 | d[28] << 8 | d[29];
        const std::uint32_t t = std::uint32_t(d[30]) << 24 | d[31] << 16 | d[32] << 8 | d[33];
        // Source before destination, the order the node list is checked against below.
        for (const std::uint32_t a : {s, t})
            if (hosts.insert(a).second)
                order.push_back(a);
        // Stored as (smaller, larger), so both directions count as one pair; the component is
        // expected to keep one route per unordered pair.
        pairs.insert({std::min(s, t), std::max(s, t)});
        // Each counted frame adds one packet to some route, so the route totals must add up to
        // this.
        ++routePackets;
    }
    pcap_close(p);

    ASSERT_EQ(varno.NodeList().size(), hosts.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string text = std::to_string(order[i] >> 24) + "." + std::to_string(order[i] >> 16 & 255) + "." +
                                 std::to_string(order[i] >> 8 & 255) + "." + std::to_string(order[i] & 255);
        ASSERT_EQ(varno.NodeList()[i]->IPAddress(), text) << "node " << i;
        ASSERT_EQ(firstSeen[i], text);
    }
    EXPECT_EQ(varno.RouteList().size(), pairs.size());
    std::uint64_t packets = 0, bytes = 0;
    for (const auto& r : varno.RouteList()) {
        packets += std::uint64_t(r->TotalPacketAmount());
        bytes += std::uint64_t(r->TotalDataAmount());
    }
    EXPECT_EQ(packets, routePackets);
    // The same byte total as this capture's table row, now summed over routes instead of events.
    EXPECT_EQ(bytes, 2291329u);

    // Five ageings empty every window.
    for (int i = 0; i < 5; ++i)
        varno.AgeLinkRoutes();
    // Ageing removes the routes but keeps every host.
    EXPECT_TRUE(varno.RouteList().empty());
    EXPECT_EQ(varno.NodeList().size(), hosts.size());
}

// --- varno-replay ---

struct RunResult {
    int Status = -1;
    std::string Out;
};

// Runs varno-replay through the shell with standard error discarded and collects standard output.
// Status is the exit code, or -1 when popen fails or the program did not exit normally.
RunResult RunReplay(const std::string& args)
{
    RunResult r;
    // args reaches the shell as written, so paths go through Quote and redirections work, as
    // PassesFromAPipe needs.
    const std::string command = std::string(VARNO_BIN_DIR "/varno-replay ") + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    // Reads until fread returns 0, at the end of output or on a read error.
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        r.Out.append(buf.data(), n);
    // pclose waits for the program and gives its wait status.
    const int status = pclose(pipe);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes make the shell take a path with spaces as one word.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(VarnoReplay, CountsEachRangeOfARealCapture)
{
    const RunResult r = RunReplay(Quote(PcapDir + "afs-udp-fragments.pcap") + " " + Quote(DataDir + "replay-ranges.ini"));
    ASSERT_EQ(r.Status, 0) << r.Out;
    // Rows: number, name, packets, bytes.
    EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(\n\s*1\s+Everything\s+576\s+493998\n)"))) << r.Out;
    EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(\n\s*2\s+High source ports\s+556\s+469436\n)"))) << r.Out;
    EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(\n\s*3\s+Nothing on port 9\s+0\s+0\n)"))) << r.Out;
    // The summary follows the table with the same 601 frames read and 576 counted as in the table
    // test.
    EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(Frames read:\s+601\n)"))) << r.Out;
    EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(IPv4 TCP/UDP frames:\s+576\n)"))) << r.Out;
}

TEST(VarnoReplay, FirstMatchAndJson)
{
    const RunResult r = RunReplay(Quote(PcapDir + "m57-day11-18-10k.pcap") + " " +
                                  Quote(DataDir + "replay-ranges.ini") + " --first-match --json");
    ASSERT_EQ(r.Status, 0) << r.Out;
    // With the first match only, range 1 takes every packet.
    EXPECT_NE(r.Out.find(R"({"number": 1, "name": "Everything", "packets": 8385, "bytes": 2291329})"),
              std::string::npos)
        << r.Out;
    // With range 1 taking every packet, range 2 is left at zero.
    EXPECT_NE(r.Out.find(R"({"number": 2, "name": "High source ports", "packets": 0, "bytes": 0})"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find(R"("frames": 10000,)"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(R"("ipv4_tcp_udp_frames": 8385,)"), std::string::npos) << r.Out;

    // Hosts and pairs agree with the component fed directly.
    TVarno varno;
    varno.LoadAndSaveIPNames = false;
    varno.AllowRanges.push_back(AnyRule());
    Replay replay;
    replay.Run(varno, PcapDir + "m57-day11-18-10k.pcap");
    // The hosts value is followed by a comma and host_pairs by a newline, which pins where each
    // sits in the JSON.
    EXPECT_NE(r.Out.find("\"hosts\": " + std::to_string(varno.NodeList().size()) + ","), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("\"host_pairs\": " + std::to_string(varno.RouteList().size()) + "\n"), std::string::npos)
        << r.Out;
}

// Display names come from the user's file: escape sequences, C1 controls and
// stray bytes must not reach the terminal, in the table or in JSON, while
// other text stays as written and the columns stay aligned.
TEST(VarnoReplay, NamesCannotDriveTheTerminal)
{
    const std::string args = Quote(PcapDir + "afs-udp-fragments.pcap") + " " + Quote(DataDir + "replay-names.ini");
    const RunResult text = RunReplay(args);
    ASSERT_EQ(text.Status, 0) << text.Out;
    // Unwanted bytes show as ? in the table, and the number columns stay at fixed positions around
    // the names.
    EXPECT_NE(text.Out.find("Range  Display Name            Packets            Bytes\n"
                            "    1  Caf\xc3\xa9 ?[2J                   576           493998\n"
                            "    2  ?31mRed                       0                0\n"
                            "    3  Latin-1 caf? name             0                0\n"),
              std::string::npos)
        << text.Out;

    const RunResult json = RunReplay(args + " --json");
    ASSERT_EQ(json.Status, 0) << json.Out;
    EXPECT_NE(json.Out.find("\"name\": \"Caf\xc3\xa9 \\u001b[2J\""), std::string::npos) << json.Out;
    EXPECT_NE(json.Out.find("\"name\": \"\\u009b31mRed\""), std::string::npos) << json.Out;
    EXPECT_NE(json.Out.find("\"name\": \"Latin-1 caf\\ufffd name\""), std::string::npos) << json.Out;
}

// A ranges file's error quotes the whole item, past a NUL byte, with its
// controls masked.
TEST(VarnoReplay, RangeErrorsAreWholeAndMasked)
{
    const std::string ranges = DataDir + "replay-nul.ini";
    // RunProcess keeps standard error apart from standard output, so the message can be compared
    // whole.
    const ProcessResult r = RunProcess({VARNO_BIN_DIR "/varno-replay", PcapDir + "afs-udp-fragments.pcap", ranges});
    EXPECT_EQ(r.ExitStatus, 1);
    // Nothing is printed on standard output when the ranges file is refused.
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "varno-replay: " + ranges + ": range 1: '80??[2J90' is not a valid integer value\n");
}

TEST(VarnoReplay, PassesCountTheCaptureAgainIntoTheSamePicture)
{
    const std::string args = Quote(PcapDir + "m57-day11-18-10k.pcap") + " " + Quote(DataDir + "replay-ranges.ini");
    const RunResult once = RunReplay(args + " --json");
    const RunResult thrice = RunReplay(args + " --passes 3 --json");
    ASSERT_EQ(once.Status, 0);
    ASSERT_EQ(thrice.Status, 0) << thrice.Out;
    // Every count three times over; hosts and pairs as after one pass.
    const std::regex number(R"re("(packets|bytes|frames|ipv4_tcp_udp_frames|hosts|host_pairs)": (\d+))re");
    std::vector<std::pair<std::string, unsigned long long>> a, b;
    for (auto [out, into] : {std::pair{&once.Out, &a}, std::pair{&thrice.Out, &b}})
        for (std::sregex_iterator it(out->begin(), out->end(), number), end; it != end; ++it)
            into->emplace_back((*it)[1], std::stoull((*it)[2]));
    ASSERT_EQ(a.size(), b.size());
    // More than six numbers guards against a format the regex no longer matches, which would leave
    // both lists empty and equal.
    ASSERT_GT(a.size(), 6u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Hosts and host pairs are those of one pass, since later passes meet the same addresses;
        // every other number triples.
        const bool picture = a[i].first == "hosts" || a[i].first == "host_pairs";
        EXPECT_EQ(b[i].second, picture ? a[i].second : 3 * a[i].second) << a[i].first << " #" << i;
    }
}

TEST(VarnoReplay, LocalAddressKeywords)
{
    // *MYIP* as source: the M57 host 192.168.1.104 sends 'its' traffic.
    const std::string ranges = DataDir + "replay-myip.ini";
    const RunResult mine = RunReplay(Quote(PcapDir + "m57-day11-18-10k.pcap") + " " + Quote(ranges) +
                                     " --local-ip 192.168.1.104 --json");
    const RunResult other = RunReplay(Quote(PcapDir + "m57-day11-18-10k.pcap") + " " + Quote(ranges) +
                                      " --local-ip 10.9.9.9 --json");
    ASSERT_EQ(mine.Status, 0);
    ASSERT_EQ(other.Status, 0);
    // The first packets field in the output is that of range 1.
    const std::regex packets(R"("packets": (\d+))");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(mine.Out, m1, packets)) << mine.Out;
    ASSERT_TRUE(std::regex_search(other.Out, m2, packets)) << other.Out;
    // Above 100 with the capture's own host as the local address, and 0 with an address absent
    // from the capture.
    EXPECT_GT(std::stoull(m1[1]), 100u);
    EXPECT_EQ(std::stoull(m2[1]), 0u);
}

struct RefusalCase {
    const char* Name;
    std::string Args;
    int Status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.Name; }

class VarnoReplayRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(VarnoReplayRefuses, WithAClearStatus)
{
    const RefusalCase& c = GetParam();
    const RunResult r = RunReplay(c.Args);
    EXPECT_EQ(r.Status, c.Status);
    // A refusal leaves standard output empty; its message goes to standard error, which RunReplay
    // drops.
    EXPECT_EQ(r.Out, "") << "nothing on standard output";
}

// Status 1 is for a file that cannot be used, and 2 for arguments that cannot be used: a missing
// second file, zero passes, or an address out of range. In PassesFromAPipe, the shell puts the
// capture on standard input with - in its place, and two passes are refused there.
INSTANTIATE_TEST_SUITE_P(
    VarnoReplay, VarnoReplayRefuses,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        // Name               Args                                                                          Status
        // One PPP frame that carries IPv4 UDP: a link layer not read.
        {"PPPCapture",         Quote(DataDir + "ppp-link.pcap") + " " + Quote(DataDir + "replay-ranges.ini"),            1},
        {"MissingCapture",     Quote(PcapDir + "no-such.pcap") + " " + Quote(DataDir + "replay-ranges.ini"),             1},
        {"NotACapture",        Quote(DataDir + "replay-ranges.ini") + " " + Quote(DataDir + "replay-ranges.ini"),        1},
        {"MissingRanges",      Quote(PcapDir + "afs-udp-fragments.pcap") + " " + Quote(DataDir + "no-such.ini"),         1},
        {"BadRange",           Quote(PcapDir + "afs-udp-fragments.pcap") + " " + Quote(DataDir + "replay-bad.ini"),      1},
        {"OneFileOnly",        Quote(PcapDir + "afs-udp-fragments.pcap"),                                                2},
        {"PassesFromAPipe",    "--passes 2 - " + Quote(DataDir + "replay-ranges.ini") + " < " + Quote(PcapDir + "afs-udp-fragments.pcap"), 1},
        {"NoPasses",           Quote(PcapDir + "afs-udp-fragments.pcap") + " " + Quote(DataDir + "replay-ranges.ini") + " --passes 0", 2},
        {"BadLocalIP",         Quote(PcapDir + "afs-udp-fragments.pcap") + " " + Quote(DataDir + "replay-ranges.ini") + " --local-ip 300.1.1.1", 2},
    }),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(VarnoReplay, LinkTypeMessageNamesTheProblem)
{
    const std::string file = DataDir + "ppp-link.pcap";
    // RunProcess passes arguments without a shell, so the message quotes the path exactly as
    // given.
    const ProcessResult r = RunProcess({VARNO_BIN_DIR "/varno-replay", file, DataDir + "replay-ranges.ini"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Err, "varno-replay: " + file +
                         ": link type PPP (PPP) cannot be counted; only Ethernet (EN10MB), raw IP (RAW, IPV4) and "
                         "Linux cooked (LINUX_SLL, LINUX_SLL2) captures can be counted\n");
}

} // namespace
