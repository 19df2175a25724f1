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
// has the component prepare the frames a batch at a time before it handles
// them, as varno-replay does with many hosts, and bit 4 has it prepare each
// frame's flow a few frames ahead, as varno-replay does with few (preparing
// reads the frames too, and must change nothing). Bits 5 to 7 choose the
// link type of the frames: Ethernet, Linux cooked v1 and v2, raw IP, raw
// IPv4, or one that is not read (PPP, BSD loopback, 802.11), whose frames
// never count.

#include "app/LocalMachineInfo.h"
#include "component/VarnoComponent.h"
#include "ranges/MatchedRanges.h"
#include "ranges/RangesFile.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxFrames = 64;
constexpr int kLinkTypes[8] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW,
                               DLT_IPV4,   DLT_PPP,       DLT_NULL,       DLT_IEEE802_11};
constexpr int kInputsPerComponent = 256;
constexpr std::size_t kFlowAhead = 4;

std::vector<TRangeTexts> Ranges;
std::unique_ptr<TVarno> Component;
int ComponentInputs = 0;
const std::uint8_t* CurrentFrame = nullptr;
std::uint32_t CurrentCapLen = 0;
std::size_t CurrentIP = 0;  // where the frame's IPv4 header begins
int UpdateEvents = 0;
int DataEvents = 0;
std::string LastMatchedRanges;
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
            std::make_unique<TAllowRange>(t.DisplayName, t.SourceIPs, t.DestIPs, t.SourcePorts, t.DestPorts));
    varno.OnTCPNetworkTrafficUpdate = varno.OnUDPNetworkTrafficUpdate =
        [](TObject*, const std::string& SourceIP, const std::string& DestIP, int PacketAmount, int DataAmount,
           int SourcePort, int DestPort, const std::string& MatchedRanges) {
            ++UpdateEvents;
            CheckPacketValues(SourceIP, DestIP, PacketAmount, DataAmount, SourcePort, DestPort);
            LastMatchedRanges = MatchedRanges;
        };
}

TOnTrafficData DataHandler()
{
    return [](TObject*, const std::string& SourceIP, const std::string& DestIP, int PacketAmount, int DataAmount,
              int SourcePort, int DestPort, const std::uint8_t* Data, int DataLen) {
        ++DataEvents;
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

// The frames from First on, as many as Prepare looks at.
void PrepareFrom(const TVarno& varno, const std::vector<TFrame>& Frames, std::size_t First)
{
    const pcap_pkthdr* headers[TVarno::PrepareMost];
    const std::uint8_t* bytes[TVarno::PrepareMost];
    std::size_t n = 0;
    for (std::size_t i = First; i < Frames.size() && n < TVarno::PrepareMost; ++i, ++n) {
        headers[n] = &Frames[i].Header;
        bytes[n] = Frames[i].Bytes.get();
    }
    varno.Prepare(headers, bytes, n);
}

// Whether a frame of the link type is an IPv4 packet, and where its header
// begins: after the EtherType 0x0800 of an Ethernet or cooked header, or at
// once with version 4 on raw IP. Never for the link types not read.
bool IPv4At(int LinkType, const std::uint8_t* f, std::size_t capLen, std::size_t& ip)
{
    const auto etherTypeIPv4 = [&](std::size_t at) { return capLen >= at + 2 && f[at] == 0x08 && f[at + 1] == 0x00; };
    switch (LinkType) {
    case DLT_EN10MB:
        ip = 14;
        return etherTypeIPv4(12);
    case DLT_LINUX_SLL:
        ip = 16;
        return etherTypeIPv4(14);
    case DLT_LINUX_SLL2:
        ip = 20;
        return etherTypeIPv4(0);
    case DLT_RAW:
    case DLT_IPV4:
        ip = 0;
        return capLen >= 1 && f[0] >> 4 == 4;
    default:
        return false;
    }
}

// One frame through the handler, checked against the counting rule.
void HandleOne(TVarno& varno, const TFrame& Frame, bool Age)
{
    const std::uint8_t* const frame = Frame.Bytes.get();
    const pcap_pkthdr& header = Frame.Header;
    const std::size_t capLen = header.caplen;
    // The counting rule: IPv4 behind the link layer, protocol TCP or UDP, and
    // both port fields captured.
    const std::uint8_t* f = frame;
    std::size_t ip = 0;
    const bool countable = IPv4At(varno.LinkType, f, capLen, ip) && capLen >= ip + 24 &&
                           (f[ip + 9] == 6 || f[ip + 9] == 17);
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
    // The tray and the tools read the list as range numbers: every item is
    // the number of a loaded range, in ascending order.
    if (counted) {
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
    // Without a data event the packet's hosts are recorded.
    if (counted && DataEvents == 0 &&
        (varno.FindTerminatingNode(Dotted(f + ip + 12)) < 0 || varno.FindTerminatingNode(Dotted(f + ip + 16)) < 0))
        Fail("hosts of a counted packet not recorded");
    if (Age)
        varno.AgeLinkRoutes();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LocalIP = "192.168.1.104";
    LoadRangesFile(VARNO_FUZZ_DIR "/ranges.ini", [](int, const TRangeTexts& Texts, std::unique_ptr<TAllowRange>) {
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
    varno.LinkType = kLinkTypes[switches >> 5];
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
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if ((switches & 8) && i % TVarno::PrepareMost == 0)
            PrepareFrom(varno, frames, i);
        if ((switches & 16) && i + kFlowAhead < frames.size())
            varno.PrepareFlow(&frames[i + kFlowAhead].Header, frames[i + kFlowAhead].Bytes.get());
        HandleOne(varno, frames[i], switches & 4);
    }
    return 0;
}
