// SPDX-License-Identifier: GPL-3.0-or-later
// The packet handler on arbitrary frames. Input: one byte of switches, then
// frames, each as a two-byte big-endian captured length and that many bytes
// (the last one takes what is left when the input ends early). Each frame is
// handed over in a heap block of exactly its captured length, so
// AddressSanitizer reports any read past the captured bytes.
//
// A component enumerates the adapters when it is made, which costs more
// than a whole input: one serves a run of inputs and is replaced after
// kInputsPerComponent of them, so hosts and routes pile up as in a long
// capture. LeakSanitizer would take every input that adds a host for a leak
// and scan the heap: run.sh turns leak detection off for this target.
//
// Switches: bit 0 attaches the data handlers, bit 1 lists every matching
// range instead of the first, bit 2 ages the routes after each frame, bit 3
// hands all the frames over in one batch (HandleFrames), as varno-replay
// does, and bit 4 has the batch prepared in groups as with many hosts
// (looking ahead reads the frames too, and must change nothing). Bits 5 to
// 7 choose the link type of the frames: a row of the counted link layers
// (capture/LinkTypes.h) by its place, or, from 7 down, one that is not read
// (PPP, BSD loopback, 802.11), whose frames never count.

#include "capture/LinkTypes.h"
#include "component/FastPath.h"
#include "component/VarnoComponent.h"
#include "ranges/MatchedRanges.h"
#include "ranges/RangesFile.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxFrames = 64;
// Three bits choose the link type: the rows from 0 up, the link types not
// read from 7 down, so that a new row leaves the seeds of both as they were.
constexpr std::size_t kLinkChoices = 8;
constexpr int kUnreadLinkTypes[] = {DLT_PPP, DLT_NULL, DLT_IEEE802_11};
static_assert(LinkLayerCount < kLinkChoices, "three bits no longer reach every link layer");

constexpr int LinkTypeOfChoice(std::size_t Choice)
{
    if (Choice < LinkLayerCount)
        return LinkLayers[Choice].LinkType;
    return kUnreadLinkTypes[std::min(kLinkChoices - 1 - Choice, std::size(kUnreadLinkTypes) - 1)];
}

constexpr int kInputsPerComponent = 256;
const std::size_t kPrepareFromHosts = TFastPath::PrepareFromHosts;

// The address the ranges file's keywords stand for.
const std::string LocalIP = "192.168.1.104";
std::vector<TRangeTexts> Ranges;
std::unique_ptr<TVarno> Component;
int ComponentInputs = 0;
const std::uint8_t* CurrentFrame = nullptr;
std::uint32_t CurrentCapLen = 0;
std::size_t CurrentIP = 0;  // where the frame's IPv4 header begins
int UpdateEvents = 0;
int DataEvents = 0;
std::string LastMatchedRanges;
// In a batch: the frames that count, in order, and the one whose events come
// next (each raises one update, after its data event if any).
struct TCountable {
    const std::uint8_t* Frame;
    std::uint32_t CapLen;
    std::size_t IP;
};
bool InBatch = false;
std::vector<TCountable> Countable;
std::size_t Cursor = 0;
volatile std::uint8_t Sink;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "frame fuzzer: %s\n", what);
    std::abort();
}

std::string Dotted(const std::uint8_t* a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

int Be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// In a batch, the frame at hand is the next one that counts.
void AtBatchFrame()
{
    if (!InBatch)
        return;
    if (Cursor >= Countable.size())
        Fail("event for a frame that does not count");
    CurrentFrame = Countable[Cursor].Frame;
    CurrentCapLen = Countable[Cursor].CapLen;
    CurrentIP = Countable[Cursor].IP;
}

// What every event must report of the frame at hand.
void CheckPacketValues(const std::string& SourceIP, const std::string& DestIP, int PacketAmount, int DataAmount,
                       int SourcePort, int DestPort)
{
    const std::uint8_t* ip = CurrentFrame + CurrentIP;
    if (PacketAmount != 1 || DataAmount != Be16(ip + 2) || SourcePort != Be16(ip + 20) || DestPort != Be16(ip + 22))
        Fail("event values differ from the frame");
    if (SourceIP != Dotted(ip + 12) || DestIP != Dotted(ip + 16))
        Fail("event addresses differ from the frame");
}

void Attach(TVarno& varno)
{
    varno.NodeNamesFile = "/nonexistent/varno-fuzz/Nodes.ini";
    for (const TRangeTexts& t : Ranges)
        varno.AllowRanges.push_back(
            std::make_unique<TAllowRange>(t.DisplayName, t.SourceIPs, t.DestIPs, t.SourcePorts, t.DestPorts, LocalIP));
    varno.OnTCPNetworkTrafficUpdate = varno.OnUDPNetworkTrafficUpdate =
        [](TObject*, const std::string& SourceIP, const std::string& DestIP, int PacketAmount, int DataAmount,
           int SourcePort, int DestPort, const std::string& MatchedRanges) {
            ++UpdateEvents;
            AtBatchFrame();
            Cursor += InBatch ? 1 : 0;
            CheckPacketValues(SourceIP, DestIP, PacketAmount, DataAmount, SourcePort, DestPort);
            LastMatchedRanges = MatchedRanges;
        };
}

TOnTrafficData DataHandler()
{
    return [](TObject*, const std::string& SourceIP, const std::string& DestIP, int PacketAmount, int DataAmount,
              int SourcePort, int DestPort, const std::uint8_t* Data, int DataLen) {
        ++DataEvents;
        AtBatchFrame();
        CheckPacketValues(SourceIP, DestIP, PacketAmount, DataAmount, SourcePort, DestPort);
        const std::uint8_t* end = CurrentFrame + CurrentCapLen;
        if (DataLen < 0 || Data < CurrentFrame || Data > end || DataLen > end - Data)
            Fail("payload outside the captured bytes");
        // Touch every byte handed over.
        std::uint8_t sum = 0;
        for (int i = 0; i < DataLen; ++i)
            sum = std::uint8_t(sum + Data[i]);
        Sink = sum;
    };
}

struct TFrame {
    std::unique_ptr<std::uint8_t[]> Bytes;
    pcap_pkthdr Header{};
};

TFrame Copied(const std::uint8_t* Bytes, std::size_t CapLen)
{
    TFrame frame;
    frame.Bytes.reset(new std::uint8_t[CapLen]);
    if (CapLen)
        std::memcpy(frame.Bytes.get(), Bytes, CapLen);
    frame.Header.caplen = std::uint32_t(CapLen);
    frame.Header.len = std::uint32_t(CapLen);
    return frame;
}

// Whether a frame of the link type is an IPv4 packet, and where its header
// begins: after the EtherType 0x0800 that the row places in the link
// header, or at once with version 4 for a row without one. Never for the
// link types not read.
bool IPv4At(int LinkType, const std::uint8_t* f, std::size_t capLen, std::size_t& ip)
{
    const TLinkLayer* link = FindLinkLayer(LinkType);
    if (!link)
        return false;
    ip = link->HeaderSize;
    if (link->Protocol == TProtocolField::EtherType) {
        const std::size_t at = link->EtherTypeAt;
        return capLen >= at + 2 && f[at] == 0x08 && f[at + 1] == 0x00;
    }
    return capLen > ip && f[ip] >> 4 == 4;
}

// The counting rule: IPv4 behind the link layer, protocol TCP or UDP, and
// both port fields captured. IP: where the IPv4 header begins.
bool CountsByRule(int LinkType, const TFrame& Frame, std::size_t& IP)
{
    const std::uint8_t* f = Frame.Bytes.get();
    const std::size_t capLen = Frame.Header.caplen;
    return IPv4At(LinkType, f, capLen, IP) && capLen >= IP + 24 && (f[IP + 9] == 6 || f[IP + 9] == 17);
}

// The tray and the tools read the matched-ranges list as range numbers:
// every item is the number of a loaded range, in ascending order.
void CheckMatchedRanges(const TVarno& varno)
{
    int previous = 0;
    std::size_t numbers = 0;
    try {
        ForEachMatchedRange(LastMatchedRanges, [&](int number) {
            if (number <= previous || std::size_t(number) > varno.AllowRanges.size())
                Fail("matched ranges list names no loaded range in order");
            previous = number;
            ++numbers;
        });
    } catch (const EConvertError&) {
        Fail("matched ranges list holds an item that is no number");
    }
    if (numbers != 1 + std::size_t(std::count(LastMatchedRanges.begin(), LastMatchedRanges.end(), ',')))
        Fail("matched ranges list holds an item that names no range");
}

// All frames through the handler in one batch: one update for each frame
// that counts, in order.
void HandleBatch(TVarno& varno, const std::vector<TFrame>& Frames)
{
    std::vector<const pcap_pkthdr*> headers;
    std::vector<const std::uint8_t*> bytes;
    Countable.clear();
    for (const TFrame& frame : Frames) {
        headers.push_back(&frame.Header);
        bytes.push_back(frame.Bytes.get());
        if (std::size_t ip = 0; CountsByRule(varno.LinkType, frame, ip))
            Countable.push_back({frame.Bytes.get(), frame.Header.caplen, ip});
    }
    UpdateEvents = DataEvents = 0;
    Cursor = 0;
    InBatch = true;
    const std::size_t counted = varno.HandleFrames(headers.data(), bytes.data(), Frames.size());
    InBatch = false;
    if (counted != Countable.size() || std::size_t(UpdateEvents) != counted)
        Fail("batch classified against the counting rule");
}

// One frame through the handler, checked against the counting rule.
void HandleOne(TVarno& varno, const TFrame& Frame, bool Age)
{
    const std::uint8_t* const frame = Frame.Bytes.get();
    const pcap_pkthdr& header = Frame.Header;
    std::size_t ip = 0;
    const bool countable = CountsByRule(varno.LinkType, Frame, ip);
    CurrentFrame = frame;
    CurrentCapLen = header.caplen;
    CurrentIP = ip;
    UpdateEvents = DataEvents = 0;
    LastMatchedRanges.clear();

    const bool counted = varno.HandleFrame(&header, frame);
    if (counted != countable)
        Fail("frame classified against the counting rule");
    // One range takes everything, so every counted frame raises one update.
    if (counted != (UpdateEvents == 1) || UpdateEvents > 1 || DataEvents > 1)
        Fail("wrong number of events");
    if (counted && (LastMatchedRanges.empty() ||
                    (varno.ListFirstRangeMatchOnly && LastMatchedRanges.find(',') != std::string::npos)))
        Fail("matched ranges list");
    if (counted)
        CheckMatchedRanges(varno);
    // Without a data event the packet's hosts are recorded.
    if (counted && DataEvents == 0 &&
        (varno.FindTerminatingNode(Dotted(frame + ip + 12)) < 0 ||
         varno.FindTerminatingNode(Dotted(frame + ip + 16)) < 0))
        Fail("hosts of a counted packet not recorded");
    if (Age)
        varno.AgeLinkRoutes();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LoadRangesFile(VARNO_FUZZ_DIR "/ranges.ini", LocalIP, [](int, const TRangeTexts& Texts, std::unique_ptr<TAllowRange>) {
        Ranges.push_back(Texts);
    });
    if (Ranges.empty())
        Fail("no ranges loaded");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    if (Size < 1)
        return 0;
    const std::uint8_t switches = Data[0];
    if (!Component || ++ComponentInputs > kInputsPerComponent) {
        Component.reset();
        Component = std::make_unique<TVarno>();
        Attach(*Component);
        ComponentInputs = 0;
    }
    TVarno& varno = *Component;
    varno.ListFirstRangeMatchOnly = !(switches & 2);
    varno.LinkType = LinkTypeOfChoice(std::size_t(switches >> 5));
    varno.OnTCPNetworkTrafficData = varno.OnUDPNetworkTrafficData = (switches & 1) ? DataHandler() : nullptr;

    std::vector<TFrame> frames;
    std::size_t at = 1;
    for (int n = 0; n < kMaxFrames && at < Size; ++n) {
        std::size_t capLen = Size - at >= 2 ? std::size_t(Data[at] << 8 | Data[at + 1]) : 0;
        at = std::min(at + 2, Size);
        capLen = std::min(capLen, Size - at);
        frames.push_back(Copied(Data + at, capLen));
        at += capLen;
    }
    if (switches & 8) {
        TFastPath::PrepareFromHosts = (switches & 16) ? 0 : kPrepareFromHosts;
        HandleBatch(varno, frames);
        if (switches & 4)
            varno.AgeLinkRoutes();
        return 0;
    }
    for (const TFrame& frame : frames)
        HandleOne(varno, frame, switches & 4);
    return 0;
}
