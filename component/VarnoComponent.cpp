#include "component/VarnoComponent.h"

#include "capture/FrameDecoder.h"

#include "namequery/NameQueryThreadClass.h"
#include "platform/IniFiles.h"
#include "platform/Paths.h"
#include "platform/ProgramFiles.h"
#include "platform/Prefetch.h"
#include "ranges/IPRanges.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

namespace {

// From the IPv4 header: the TCP data-offset byte is its 33rd byte, the UDP
// length field ends at its 26th.
constexpr std::uint32_t kTCPDataOffsetEnd = 20 + 13;
constexpr std::uint32_t kUDPLengthEnd = 20 + 6;

constexpr const char* kDumpFileName = "temp.$$$";

// Cuts a declared payload to the bytes present in the frame. Returns the
// payload pointer, moved to the end of the captured bytes when the declared
// start lies beyond them.
const std::uint8_t* ClipPayload(const std::uint8_t* Frame, std::uint32_t CapLen, const std::uint8_t* Data,
                                std::int32_t& DataLen)
{
    const std::uint8_t* end = Frame + CapLen;
    if (Data >= end) {
        DataLen = 0;
        return end;
    }
    const std::int64_t captured = end - Data;
    DataLen = std::int32_t(std::clamp<std::int64_t>(DataLen, 0, captured));
    return Data;
}

// Nodes by address of the object, each with a number: an ageing pass under a
// flood asks it about a million times, so it is one flat array with linear
// probing, made once for the pass.
class TNodeNumbers {
public:
    explicit TNodeNumbers(std::size_t Count)
    {
        std::size_t size = 16;
        while (size < Count * 2) {
            size *= 2;
            --FShift;
        }
        FSlots.resize(size);
    }
    void Add(const TTerminatingNode* Node, std::size_t Number)
    {
        std::size_t slot = Home(Node);
        while (FSlots[slot].Node && FSlots[slot].Node != Node)
            slot = (slot + 1) & (FSlots.size() - 1);
        FSlots[slot] = {Node, Number};
    }
    // The node's number, or -1 when it was not added.
    std::ptrdiff_t Find(const TTerminatingNode* Node) const
    {
        for (std::size_t slot = Home(Node); FSlots[slot].Node; slot = (slot + 1) & (FSlots.size() - 1))
            if (FSlots[slot].Node == Node)
                return std::ptrdiff_t(FSlots[slot].Number);
        return -1;
    }

private:
    struct TSlot {
        const TTerminatingNode* Node = nullptr;
        std::size_t Number = 0;
    };
    std::size_t Home(const TTerminatingNode* Node) const
    {
        const auto key = std::uint64_t(reinterpret_cast<std::uintptr_t>(Node));
        return std::size_t((key * 0x9E3779B97F4A7C15ull) >> FShift);
    }
    std::vector<TSlot> FSlots;
    unsigned FShift = 64 - 4;  // the product's top bits index the slots
};

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

TVarno::TVarno()
{
    NodeNamesFile = ProgramFiles().NodesFile;
    // Set aside here: packets never allocate for it.
    FFlowSets = std::make_unique<TFlowSet[]>(std::size_t(1) << FlowSetBits);
    FFlows = std::make_unique<TFlow[]>(FlowWays << FlowSetBits);

    FNameQueryToken = std::make_shared<TNameQueryToken>();
    tNameQueryTimer = std::make_unique<TTimer>();
    tNameQueryTimer->SetInterval(1000);
    tNameQueryTimer->OnTimer = [this](TObject* Sender) { tNameQueryTimer_Timer(Sender); };
    tNameQueryTimer->SetEnabled(false);

    CaptureComponent = std::make_unique<TSnoop>(this);
    CaptureComponent->SetAdapterIndex(-1);
    CaptureComponent->ThreadSafe = true;
    // Ethernet, IPv4 and TCP headers with 14 bytes of payload.
    CaptureComponent->SnapLen = 68;
    CaptureComponent->Flags = 1;
    CaptureComponent->ReadTimeOut = 100;
    CaptureComponent->OnCapture = [this](TObject* Sender, PPCAP_PKTHDR PacketHeader, PETHERNET_HDR EthernetHeader) {
        SnoopCapture(Sender, PacketHeader, EthernetHeader);
    };
    // Prepare must see every packet the capture announces.
    static_assert(TCustomSnoop::AheadPackets <= PrepareMost);
    CaptureComponent->OnCaptureAhead = [this](TObject*, const pcap_pkthdr* const* Headers,
                                              const std::uint8_t* const* Frames, std::size_t Count) {
        if (!FDestroying && PrepareHelps())
            Prepare(Headers, Frames, Count);
    };
}

TVarno::~TVarno()
{
    // Query threads may still be running: from now on their answers and
    // their end are no longer delivered here.
    FNameQueryToken->Cancel();
    FDestroying = true;
    if (CaptureComponent->Active())
        CaptureComponent->Close();
    CaptureMemory.reset();
    CaptureDump.reset();
    AllowRanges.clear();
    // No deletion events here: the owner is going away too.
    FRouteIndex.Clear();
    FRoutesByNodes.clear();
    FWaitingRoutes.clear();
    FRouteList.clear();
    FNodeIndex.clear();
    FNodeByAddress.Clear();
    FNodeList.clear();
    tNameQueryTimer->SetEnabled(false);
    tNameQueryTimer.reset();
    NameQueryQueue.clear();
    CaptureComponent.reset();
}

// ---------------------------------------------------------------------------
// Settings

const std::vector<std::string>& TVarno::AdapterDescriptions() const
{
    return CaptureComponent->AdapterDescriptions();
}

const std::vector<std::string>& TVarno::AdapterNames() const { return CaptureComponent->AdapterNames(); }

bool TVarno::NameResolution() const { return tNameQueryTimer->Enabled(); }

void TVarno::SetNameResolution(bool Value) { tNameQueryTimer->SetEnabled(Value); }

// ---------------------------------------------------------------------------
// Start and Stop

std::string TVarno::DumpFilePath() { return PrivateRuntimeDir() + "/" + kDumpFileName; }

bool TVarno::Capturing() const { return CaptureComponent->Active(); }

const std::string& TVarno::CaptureLastError() const { return CaptureComponent->LastError(); }

const std::string& TVarno::CaptureEndReason() const { return CaptureComponent->ReaderEndReason(); }

bool TVarno::CaptureStats(TSnoopStats& Result) const { return CaptureComponent->Stats(Result); }

void TVarno::Start()
{
    if (AdapterIndex == -1)
        throw Exception("You must choose an adapter index");

    CaptureComponent->SetAdapterIndex(AdapterIndex);
    if (!CaptureMemory)
        CaptureMemory = std::make_unique<TSnoopMemory>();
    CaptureMemory->Clear();

    CaptureComponent->Open();
    if (!CaptureComponent->Active())
        return;
    LinkType = CaptureComponent->LinkType();

    if (!CaptureDump)
        CaptureDump = std::make_unique<TSnoopDump>();
    CaptureDump->Close();

    try {
        FDumpFileName = DumpFilePath();
    } catch (const Exception& e) {
        throw Exception("Start error\r\n" + e.Message());
    }
    CaptureDump->Open(CaptureComponent->PcapHandle(), FDumpFileName);
    if (!CaptureDump->Active())
        throw Exception("Start error\r\n" + CaptureDump->LastError());
}

void TVarno::Stop()
{
    if (CaptureComponent->Active())
        CaptureComponent->Close();
    // Stop reports nothing: an unusable runtime directory holds no dump file.
    std::string path;
    try {
        path = DumpFilePath();
    } catch (const Exception&) {
        return;
    }
    if (FileExists(path))
        DeleteFile(path);
}

// ---------------------------------------------------------------------------
// Packet classification

void TVarno::SnoopCapture(TObject* Sender, PPCAP_PKTHDR PacketHeader, PETHERNET_HDR EthernetHeader)
{
    // Kept for NodeNames, and given back however the frame's handling ends
    // (a handler may deliver frames of its own meanwhile).
    struct Delivering {
        TObject*& place;
        TObject* const outer;
        Delivering(TObject*& Place, TObject* Sender) : place(Place), outer(std::exchange(Place, Sender)) {}
        ~Delivering() { place = outer; }
    } delivering(FCaptureSender, Sender);
    HandleFrame(PacketHeader, reinterpret_cast<const std::uint8_t*>(EthernetHeader));
}

bool TVarno::HandleFrame(const pcap_pkthdr* Header, const std::uint8_t* Frame)
{
    if (FDestroying)
        return false;
    // Nothing is read beyond the captured bytes.
    TFrameFlow frame;
    if (!DecodeFrame(LinkType, Header, Frame, frame))
        return false;
    const std::uint32_t capLen = Header->caplen;
    const std::uint32_t ipCaptured = frame.IPCaptured;
    const PIP_HDR ip = frame.IP;
    const PTCP_HDR tcp = frame.TCP;
    const PUDP_HDR udp = frame.UDP;
    const int sourcePort = frame.SourcePort();
    const int destPort = frame.DestPort();
    const std::uint32_t sourceAddr = frame.SourceAddr;
    const std::uint32_t destAddr = frame.DestAddr;
    std::string localText;
    const std::string* matchedRanges;
    TFlow* flow = nullptr;
    // A frame handled from inside a handler takes the long way: the outer
    // frame's text and flow stay as they are.
    if (FHandlersRunning == 0 && FRangeTable.Update(AllowRanges)) {
        flow = &FlowFor(sourceAddr, destAddr, frame.Ports);
        const std::uint64_t matchEpoch = FRangeTable.Builds() * 2 + (ListFirstRangeMatchOnly ? 1 : 0);
        if (flow->MatchEpoch != matchEpoch || (flow->Match && flow->Match->Version != flow->MatchVersion)) {
            TMatchText* match = MatchedText(sourceAddr, destAddr, sourcePort, destPort);
            flow->Match = match;
            flow->MatchVersion = match ? match->Version : 0;
            flow->MatchEpoch = matchEpoch;
        }
        matchedRanges = flow->Match ? &flow->Match->Text : nullptr;
    } else {
        matchedRanges = MatchRanges(sourceAddr, destAddr, sourcePort, destPort, localText);
    }
    if (!matchedRanges)
        return true;
    struct THandlersRunning {
        int& Count;
        explicit THandlersRunning(int& c) : Count(c) { ++Count; }
        ~THandlersRunning() { --Count; }
    } running(FHandlersRunning);

    const int dataAmount = ntohs(ip->TotalLength);

    // The texts come from the hosts' nodes when the packet is recorded, and
    // are built here only when a data event takes it instead.
    std::string sourceIP, destIP;
    const TOnTrafficData& dataEvent = tcp ? OnTCPNetworkTrafficData : OnUDPNetworkTrafficData;
    bool takenByData = false;
    if (dataEvent) {
        const std::uint8_t* data = nullptr;
        std::int32_t dataLen = 0;
        if (tcp) {
            // Without the data-offset byte the segment counts as one without payload.
            takenByData = ipCaptured >= kTCPDataOffsetEnd && GetTCPData(ip, tcp, &data, &dataLen);
        } else if (ipCaptured >= kUDPLengthEnd) {
            takenByData = GetUDPData(ip, udp, &data, &dataLen);
        } else {
            // The length field was not captured: an empty payload.
            takenByData = true;
            data = Frame + capLen;
        }
        if (takenByData) {
            data = ClipPayload(Frame, capLen, data, dataLen);
            sourceIP = IPToStr(sourceAddr);
            destIP = IPToStr(destAddr);
            dataEvent(this, sourceIP, destIP, 1, dataAmount, sourcePort, destPort, data, dataLen);
        }
    }
    const std::string* sourceText = &sourceIP;
    const std::string* destText = &destIP;
    if (!takenByData) {
        TTerminatingNode* source = nullptr;
        TTerminatingNode* dest = nullptr;
        RecordPacket(sourceAddr, destAddr, dataAmount, sourcePort, destPort, source, dest, flow);
        sourceText = &source->IPAddress();
        destText = &dest->IPAddress();
    }

    const TOnTrafficUpdate& updateEvent = tcp ? OnTCPNetworkTrafficUpdate : OnUDPNetworkTrafficUpdate;
    if (updateEvent)
        updateEvent(this, *sourceText, *destText, 1, dataAmount, sourcePort, destPort, *matchedRanges);
    return true;
}

namespace {

// Writes the numbers of the rules in Set ("1,3,10"): rule i is number i+1.
std::size_t WriteRangeNumbers(const TAllowRangeTable::TWord* Set, std::size_t Words, char* Out)
{
    char* out = Out;
    for (std::size_t w = 0; w < Words; ++w) {
        for (TAllowRangeTable::TWord bits = Set[w]; bits; bits &= bits - 1) {
            if (out != Out)
                *out++ = ',';
            out = std::to_chars(out, out + 8, w * TAllowRangeTable::WordBits + std::size_t(std::countr_zero(bits)) + 1).ptr;
        }
    }
    return std::size_t(out - Out);
}

} // namespace

const std::string* TVarno::MatchRanges(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort,
                                       int DestPort, std::string& Local)
{
    if (!FRangeTable.Update(AllowRanges)) {
        // Lists too large for the table ask each rule.
        Local.clear();
        const auto& rules = AllowRanges.Rules();
        for (std::size_t i = 0; i < rules.size(); ++i) {
            if (!rules[i]->Matches(SourceAddr, DestAddr, SourcePort, DestPort))
                continue;
            if (!Local.empty())
                Local += ',';
            char number[24];
            Local.append(number, std::to_chars(number, number + sizeof number, i + 1).ptr);
            if (ListFirstRangeMatchOnly)
                break;
        }
        return Local.empty() ? nullptr : &Local;
    }

    TAllowRangeTable::TWord set[TAllowRangeTable::MaxWords];
    if (!MatchedSet(SourceAddr, DestAddr, SourcePort, DestPort, set))
        return nullptr;
    char text[TAllowRangeTable::MaxWords * TAllowRangeTable::WordBits * 4];
    Local.assign(text, WriteRangeNumbers(set, FRangeTable.WordCount(), text));
    return &Local;
}

bool TVarno::MatchedSet(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                        TAllowRangeTable::TWord* Set)
{
    const std::size_t words = FRangeTable.WordCount();
    const TAllowRangeTable::TWord* found = FRangeTable.Match(SourceAddr, DestAddr, SourcePort, DestPort);
    std::fill(Set, Set + TAllowRangeTable::MaxWords, TAllowRangeTable::TWord(0));
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
        Set[w] = found[w];
        if (Set[w] && ListFirstRangeMatchOnly) {
            Set[w] &= ~Set[w] + 1;  // the lowest rule only
            return true;
        }
        any = any || Set[w];
    }
    return any;
}

TVarno::TMatchText* TVarno::MatchedText(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort,
                                        int DestPort)
{
    using TWord = TAllowRangeTable::TWord;
    TWord set[TAllowRangeTable::MaxWords];
    if (!MatchedSet(SourceAddr, DestAddr, SourcePort, DestPort, set))
        return nullptr;
    const std::size_t words = FRangeTable.WordCount();
    TWord key = set[0];
    for (std::size_t w = 1; w < words; ++w)
        key ^= set[w] * 0xC2B2AE3D27D4EB4Full;
    TMatchText* entry = &FMatchTexts[std::size_t((key * 0x9E3779B97F4A7C15ull) >> 56)];
    if (std::equal(set, set + TAllowRangeTable::MaxWords, entry->Set))
        return entry;
    char text[TAllowRangeTable::MaxWords * TAllowRangeTable::WordBits * 4];
    const std::size_t length = WriteRangeNumbers(set, words, text);
    entry->Text.assign(text, length);
    std::copy(set, set + TAllowRangeTable::MaxWords, entry->Set);
    ++entry->Version;
    return entry;
}

std::size_t TVarno::FlowSetOf(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports)
{
    std::uint64_t key = (std::uint64_t(SourceAddr) << 32 | DestAddr) * 0x9E3779B97F4A7C15ull;
    key ^= std::uint64_t(Ports) * 0xC2B2AE3D27D4EB4Full;
    return std::size_t((key ^ key >> 29) * 0xBF58476D1CE4E5B9ull >> (64 - FlowSetBits));
}

namespace {

// The way of the set that holds the flow, or -1. An empty way holds the
// flow 0.0.0.0:0 > 0.0.0.0:0 with nothing known about it, which is true.
template <class TSet>
int FlowWay(const TSet& Set, std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports)
{
    unsigned hits = 0;
#if defined(__SSE2__)
    // The four ways at once: this runs for every packet.
    static_assert(std::size(TSet{}.Ports) == 4 && alignof(TSet) >= 16);
    const auto same = [](const std::uint32_t* Keys, std::uint32_t Key) {
        return _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(Keys)), _mm_set1_epi32(int(Key)));
    };
    const __m128i all = _mm_and_si128(_mm_and_si128(same(Set.SourceAddr, SourceAddr), same(Set.DestAddr, DestAddr)),
                                      same(Set.Ports, Ports));
    hits = unsigned(_mm_movemask_ps(_mm_castsi128_ps(all)));
#else
    for (unsigned way = 0; way < std::size(Set.Ports); ++way)
        hits |= unsigned(Set.SourceAddr[way] == SourceAddr && Set.DestAddr[way] == DestAddr &&
                         Set.Ports[way] == Ports) << way;
#endif
    return hits ? std::countr_zero(hits) : -1;
}

} // namespace

TVarno::TFlow& TVarno::FlowFor(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports)
{
    const std::size_t set = FlowSetOf(SourceAddr, DestAddr, Ports);
    TFlowSet& tags = FFlowSets[set];
    // A clock that wraps only misorders a few evictions.
    if (++FFlowClock == 0)
        FFlowClock = 1;
    int way = FlowWay(tags, SourceAddr, DestAddr, Ports);
    if (way < 0) {
        way = 0;
        for (int w = 1; w < int(FlowWays); ++w)
            if (tags.Used[w] < tags.Used[way])
                way = w;
        tags.SourceAddr[way] = SourceAddr;
        tags.DestAddr[way] = DestAddr;
        tags.Ports[way] = Ports;
        FFlows[set * FlowWays + std::size_t(way)] = TFlow();
    }
    tags.Used[way] = FFlowClock;
    return FFlows[set * FlowWays + std::size_t(way)];
}

const TVarno::TFlow* TVarno::KnownFlow(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const
{
    const std::size_t set = FlowSetOf(SourceAddr, DestAddr, Ports);
    const int way = FlowWay(FFlowSets[set], SourceAddr, DestAddr, Ports);
    return way < 0 ? nullptr : &FFlows[set * FlowWays + std::size_t(way)];
}

inline void TVarno::PrefetchFlowSet(std::size_t Set) const
{
    // The set's keys and all its ways: which way holds the flow is known
    // only once the keys are here.
    PrefetchLine(&FFlowSets[Set]);
    PrefetchBytes(&FFlows[Set * FlowWays], sizeof(TFlow) * FlowWays);
}

void TVarno::PrepareFlow(const pcap_pkthdr* Header, const std::uint8_t* Frame) const
{
    if (TFrameFlow frame; DecodeFrame(LinkType, Header, Frame, frame))
        PrefetchFlowSet(FlowSetOf(frame.SourceAddr, frame.DestAddr, frame.Ports));
}

void TVarno::Prepare(const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames, std::size_t Count) const
{
    // Each step reads only what the step before asked for. Everything is
    // looked up afresh, and only read: the handling itself decides.
    struct TAhead {
        std::uint32_t SourceAddr, DestAddr, Ports;
        std::size_t Set;
        const TTerminatingNode* Source;
        const TTerminatingNode* Dest;
        const TLinkRoute* Route;
        TLinkRoute::TTrafficHint Hint;
    };
    TAhead ahead[PrepareMost];
    std::size_t n = 0;
    for (std::size_t i = 0; i < Count && i < PrepareMost; ++i) {
        TFrameFlow frame;
        if (!DecodeFrame(LinkType, Headers[i], Frames[i], frame))
            continue;
        TAhead& a = ahead[n++];
        a.SourceAddr = frame.SourceAddr;
        a.DestAddr = frame.DestAddr;
        a.Ports = frame.Ports;
        a.Set = FlowSetOf(a.SourceAddr, a.DestAddr, a.Ports);
        a.Route = nullptr;
        a.Hint = {};
        PrefetchFlowSet(a.Set);
    }
    // Known flows know their route; the others look up their hosts and
    // their route. Only those ask for the index slots, and read them a step
    // later: memory serves few requests at once, and a known flow never
    // reads them.
    for (std::size_t i = 0; i < n; ++i) {
        TAhead& a = ahead[i];
        a.Source = a.Dest = nullptr;
        const int way = FlowWay(FFlowSets[a.Set], a.SourceAddr, a.DestAddr, a.Ports);
        const TFlow* flow = way < 0 ? nullptr : &FFlows[a.Set * FlowWays + std::size_t(way)];
        if (flow && flow->Source && flow->RouteEpoch == FRouteEpoch) {
            a.Route = flow->Route;
            a.Hint = flow->Hint;
            PrefetchObject(a.Route);
            // Recording the packet stamps both hosts.
            PrefetchObject(flow->Source);
            PrefetchObject(flow->Dest);
            continue;
        }
        PrefetchLine(&FFlowSets[FlowSetOf(a.DestAddr, a.SourceAddr, a.Ports << 16 | a.Ports >> 16)]);
        FNodeByAddress.Prefetch(a.SourceAddr);
        FNodeByAddress.Prefetch(a.DestAddr);
        // The route is found by the addresses alone, hosts or no hosts yet.
        FRouteIndex.Prefetch(AddressPairKey(a.SourceAddr, a.DestAddr));
    }
    for (std::size_t i = 0; i < n; ++i) {
        TAhead& a = ahead[i];
        if (a.Route)
            continue;  // a known flow's
        a.Source = FNodeByAddress.FindNode(a.SourceAddr);
        a.Dest = FNodeByAddress.FindNode(a.DestAddr);
        if (a.Source)
            PrefetchObject(a.Source);
        if (a.Dest)
            PrefetchObject(a.Dest);
        a.Route = FRouteIndex.Find(AddressPairKey(a.SourceAddr, a.DestAddr));
        if (a.Route)
            PrefetchObject(a.Route);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (const TAhead& a = ahead[i]; a.Route)
            a.Route->PrefetchLists(int(a.Ports >> 16), int(a.Ports & 0xFFFF), a.Hint);
    for (std::size_t i = 0; i < n; ++i)
        if (const TAhead& a = ahead[i]; a.Route)
            a.Route->PrefetchNewestItem(int(a.Ports >> 16), int(a.Ports & 0xFFFF), a.Hint);
}

// ---------------------------------------------------------------------------
// Hosts and host pairs

std::size_t TVarno::TRouteKeyHash::operator()(const TRouteKey& Key) const noexcept
{
    const auto low = reinterpret_cast<std::uintptr_t>(Key.Low);
    const auto high = reinterpret_cast<std::uintptr_t>(Key.High);
    return std::hash<std::uintptr_t>{}(low * 0x9E3779B97F4A7C15ull ^ (high + (low << 6) + (low >> 2)));
}

std::size_t TVarno::TRouteIndex::Home(std::uint64_t Key) const
{
    // Addresses of one network share their high bits: mix all of them in.
    std::uint64_t hash = (Key ^ Key >> 30) * 0xBF58476D1CE4E5B9ull;
    hash = (hash ^ hash >> 27) * 0x94D049BB133111EBull;
    return std::size_t(hash ^ hash >> 31) & (FEntries.size() - 1);
}

std::size_t TVarno::TRouteIndex::Slot(std::uint64_t Key) const
{
    const std::size_t mask = FEntries.size() - 1;
    std::size_t slot = Home(Key);
    while (FEntries[slot].Route && FEntries[slot].Key != Key)
        slot = (slot + 1) & mask;
    return slot;
}

void TVarno::TRouteIndex::Prefetch(std::uint64_t Key) const
{
    if (!FEntries.empty())
        PrefetchLine(&FEntries[Home(Key)]);
}

TLinkRoute* TVarno::TRouteIndex::Find(std::uint64_t Key) const
{
    return FEntries.empty() ? nullptr : FEntries[Slot(Key)].Route;
}

bool TVarno::TRouteIndex::Add(std::uint64_t Key, TLinkRoute* Route)
{
    // At most half full, so probes stay short and always end.
    if ((FCount + 1) * 2 > FEntries.size())
        DoubleLinearTable(FEntries, [this](const TEntry& Entry) { return Home(Entry.Key); },
                          [](const TEntry& Entry) { return Entry.Route != nullptr; });
    TEntry& entry = FEntries[Slot(Key)];
    if (entry.Route)
        return false;
    ++FCount;
    entry = TEntry{Key, Route};
    return true;
}

void TVarno::TRouteIndex::RemoveAt(std::size_t Slot)
{
    // Later entries of the same probe run move back into the hole, so that
    // every entry stays reachable from its home slot.
    const std::size_t mask = FEntries.size() - 1;
    std::size_t hole = Slot;
    for (std::size_t next = (hole + 1) & mask; FEntries[next].Route; next = (next + 1) & mask) {
        const std::size_t home = Home(FEntries[next].Key);
        // The entry stays when its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays)
            continue;
        FEntries[hole] = FEntries[next];
        hole = next;
    }
    FEntries[hole].Route = nullptr;
    --FCount;
}

bool TVarno::TRouteIndex::Remove(std::uint64_t Key, const TLinkRoute* Route)
{
    if (FEntries.empty())
        return false;
    const std::size_t slot = Slot(Key);
    if (FEntries[slot].Route != Route || !Route)
        return false;
    RemoveAt(slot);
    return true;
}

std::vector<std::uint64_t> TVarno::TRouteIndex::RemoveRoute(const TLinkRoute* Route)
{
    std::vector<std::uint64_t> keys;
    for (const TEntry& entry : FEntries)
        if (entry.Route && entry.Route == Route)
            keys.push_back(entry.Key);
    for (const std::uint64_t key : keys)
        Remove(key, Route);
    return keys;
}

void TVarno::TRouteIndex::Clear()
{
    FEntries.Clear();
    FCount = 0;
}

TVarno::TRouteKey TVarno::RouteKey(const TTerminatingNode* X, const TTerminatingNode* Y)
{
    return std::less<const TTerminatingNode*>{}(X, Y) ? TRouteKey{X, Y} : TRouteKey{Y, X};
}

int TVarno::FindTerminatingNode(std::string_view Address) const
{
    if (std::uint32_t number; ParseIPText(Address, number))
        return FNodeByAddress.Find(number);
    const auto it = FNodeIndex.find(Address);
    return it == FNodeIndex.end() ? -1 : it->second;
}

TTerminatingNode* TVarno::AddTerminatingNode(const std::string& Address)
{
    std::uint32_t number;
    return AddNode(Address, ParseIPText(Address, number) ? &number : nullptr);
}

TTerminatingNode* TVarno::AddNode(const std::string& Address, const std::uint32_t* Number)
{
    auto node = std::make_unique<TTerminatingNode>(Address, "", "", "");
    // A node made without a packet starts its life now too.
    node->SetStamp(FCurrentStamp);
    if (LoadAndSaveIPNames)
        LoadNodeNames(node.get());
    TTerminatingNode* result = node.get();
    FNodeList.push_back(std::move(node));
    // An address is queued with its first node only, so no host is ever
    // queried twice; hosts named by NodeNamesFile need no query.
    const int position = int(FNodeList.size() - 1);
    const bool firstOfAddress = Number ? FNodeByAddress.Add(*Number, position, result)
                                       : FNodeIndex.emplace(Address, position).second;
    if (!firstOfAddress)
        ++FSecondNodes;
    if (firstOfAddress && NameResolution() && result->IPName().empty() && result->UNCName().empty())
        NameQueryQueue.push_back(Address);
    if (OnAfterAddTerminatingNode)
        OnAfterAddTerminatingNode(this, result);
    return result;
}

TTerminatingNode* TVarno::NodeFor(const std::string& Address)
{
    const int i = FindTerminatingNode(Address);
    return i < 0 ? AddTerminatingNode(Address) : FNodeList[std::size_t(i)].get();
}

std::size_t TVarno::TAddressIndex::Slot(std::uint32_t Address) const
{
    const std::size_t mask = FEntries.size() - 1;
    std::size_t slot = Home(Address);
    while (FEntries[slot].Node && FEntries[slot].Address != Address)
        slot = (slot + 1) & mask;
    return slot;
}

void TVarno::TAddressIndex::Prefetch(std::uint32_t Address) const
{
    if (!FEntries.empty())
        PrefetchLine(&FEntries[Home(Address)]);
}

int TVarno::TAddressIndex::Find(std::uint32_t Address) const
{
    if (FEntries.empty())
        return -1;
    const TEntry& entry = FEntries[Slot(Address)];
    return entry.Node ? entry.Position : -1;
}

TTerminatingNode* TVarno::TAddressIndex::FindNode(std::uint32_t Address) const
{
    return FEntries.empty() ? nullptr : FEntries[Slot(Address)].Node;
}

bool TVarno::TAddressIndex::Add(std::uint32_t Address, int Position, TTerminatingNode* Node)
{
    // At most half full, so probes stay short and always end.
    if ((FCount + 1) * 2 > FEntries.size())
        DoubleLinearTable(FEntries, [this](const TEntry& Entry) { return Home(Entry.Address); },
                          [](const TEntry& Entry) { return Entry.Node != nullptr; });
    TEntry& entry = FEntries[Slot(Address)];
    if (entry.Node)
        return false;
    entry = TEntry{Address, Position, Node};
    ++FCount;
    return true;
}

void TVarno::TAddressIndex::Clear()
{
    FEntries.Clear();
    FCount = 0;
}

void TVarno::TAddressIndex::Reset(std::size_t Count, std::size_t Peak)
{
    const auto sizeFor = [](std::size_t n) {
        std::size_t size = 64;
        while (size < (n + 1) * 2)
            size *= 2;
        return size;
    };
    // While hosts keep coming as fast, the index is emptied where it is, and
    // has room for as many again; once they come slower it is given back and
    // taken afresh, so that an index a flood grew shrinks after it.
    if (FEntries.size() >= sizeFor(Peak) && FEntries.size() <= 4 * sizeFor(Peak)) {
        std::fill(FEntries.begin(), FEntries.end(), TEntry{});
        FCount = 0;
        return;
    }
    Clear();
    if (Count > 0)
        FEntries.Grow(sizeFor(Count));
}

TTerminatingNode* TVarno::NodeFor(std::uint32_t Address)
{
    TTerminatingNode* node = FNodeByAddress.FindNode(Address);
    return node ? node : AddNode(IPToStr(Address), &Address);
}

bool TVarno::AddressPairKeyOf(const TTerminatingNode* X, const TTerminatingNode* Y, std::uint64_t& Key) const
{
    const auto indexed = [this](const TTerminatingNode* Node, std::uint32_t& Address) {
        return Node && ParseIPText(Node->IPAddress(), Address) && FNodeByAddress.FindNode(Address) == Node;
    };
    std::uint32_t x, y;
    if (!indexed(X, x) || !indexed(Y, y))
        return false;
    Key = AddressPairKey(x, y);
    return true;
}

TLinkRoute* TVarno::FindRoute(const TTerminatingNode* X, const TTerminatingNode* Y, const std::uint64_t* Key) const
{
    if (Key)
        return FRouteIndex.Find(*Key);
    const auto it = FRoutesByNodes.find(RouteKey(X, Y));
    return it == FRoutesByNodes.end() ? nullptr : it->second;
}

int TVarno::FindLinkRoute(const TTerminatingNode* X, const TTerminatingNode* Y) const
{
    std::uint64_t key;
    const TLinkRoute* route = FindRoute(X, Y, AddressPairKeyOf(X, Y, key) ? &key : nullptr);
    if (!route)
        return -1;
    for (std::size_t i = 0; i < FRouteList.size(); ++i)
        if (FRouteList[i].get() == route)
            return int(i);
    return -1;
}

TLinkRoute* TVarno::AddLinkRoute(TTerminatingNode* First, TTerminatingNode* Second)
{
    std::uint64_t key;
    return ListRoute(First, Second, AddressPairKeyOf(First, Second, key) ? &key : nullptr);
}

TLinkRoute* TVarno::ListRoute(TTerminatingNode* First, TTerminatingNode* Second, const std::uint64_t* Key)
{
    auto route = std::make_unique<TLinkRoute>(First, Second);
    TLinkRoute* result = route.get();
    FRouteList.push_back(std::move(route));
    // A pair already held keeps its first route; this one waits behind it.
    if (Key) {
        if (!FRouteIndex.Add(*Key, result))
            FWaitingRoutes.push_back({result, true, *Key, {}});
    } else if (const TRouteKey nodes = RouteKey(First, Second); !FRoutesByNodes.try_emplace(nodes, result).second) {
        FWaitingRoutes.push_back({result, false, 0, nodes});
    }
    return result;
}

void TVarno::RecordTraffic(TObject* /*Sender*/, const std::string& SourceIP, const std::string& DestIP,
                           int PacketAmount, int DataAmount, int SourcePort, int DestPort)
{
    struct TRecording {
        int& Count;
        explicit TRecording(int& c) : Count(c) { ++Count; }
        ~TRecording() { --Count; }
    } recording(FRecording);
    TTerminatingNode* source = NodeFor(SourceIP);
    source->SetStamp(FCurrentStamp);
    source->SetChanged(true);
    TTerminatingNode* dest = NodeFor(DestIP);
    dest->SetStamp(FCurrentStamp);
    dest->SetChanged(true);
    CountOnRoute(source, dest, PacketAmount, DataAmount, SourcePort, DestPort);
}

void TVarno::RecordPacket(std::uint32_t SourceAddr, std::uint32_t DestAddr, int DataAmount, int SourcePort,
                          int DestPort, TTerminatingNode*& Source, TTerminatingNode*& Dest, TFlow* Flow)
{
    // A flow's hosts, once known, stay its hosts: removing a node forgets
    // every flow. The first packet of a flow whose other direction is known
    // has that flow's hosts, swapped, and its route.
    const TFlow* known = Flow && Flow->Source ? Flow : nullptr;
    bool reverse = false;
    if (Flow && !known) {
        known = KnownFlow(DestAddr, SourceAddr, std::uint32_t(DestPort) << 16 | std::uint32_t(SourcePort));
        reverse = known && known->Source;
        if (!reverse)
            known = nullptr;
    }
    if (known) {
        Source = reverse ? known->Dest : known->Source;
        Dest = reverse ? known->Source : known->Dest;
        Source->SetStamp(FCurrentStamp);
        Source->SetChanged(true);
        Dest->SetStamp(FCurrentStamp);
        Dest->SetChanged(true);
        if (known->RouteEpoch != FRouteEpoch) {
            const std::uint64_t key = AddressPairKey(SourceAddr, DestAddr);
            CountOnRoute(Source, Dest, 1, DataAmount, SourcePort, DestPort, Flow, &key);
        } else {
            if (reverse) {
                Flow->Route = known->Route;
                Flow->RouteEpoch = known->RouteEpoch;
                Flow->Source = Source;
                Flow->Dest = Dest;
            }
            Flow->Route->AddTraffic(SourcePort, DestPort, 1, DataAmount, Flow->Hint);
        }
        return;
    }
    Source = NodeFor(SourceAddr);
    Source->SetStamp(FCurrentStamp);
    Source->SetChanged(true);
    Dest = NodeFor(DestAddr);
    Dest->SetStamp(FCurrentStamp);
    Dest->SetChanged(true);
    const std::uint64_t key = AddressPairKey(SourceAddr, DestAddr);
    CountOnRoute(Source, Dest, 1, DataAmount, SourcePort, DestPort, Flow, &key);
}

void TVarno::CountOnRoute(TTerminatingNode* Source, TTerminatingNode* Dest, int PacketAmount, int DataAmount,
                          int SourcePort, int DestPort, TFlow* Flow, const std::uint64_t* Key)
{
    std::uint64_t key;
    if (!Key && AddressPairKeyOf(Source, Dest, key))
        Key = &key;
    TLinkRoute* route = FindRoute(Source, Dest, Key);
    const bool created = !route;
    if (created)
        route = ListRoute(Source, Dest, Key);
    if (Flow) {
        // Kept before the event: its handler may remove the route, which
        // the epoch then tells.
        Flow->Hint = {};
        route->AddTraffic(SourcePort, DestPort, PacketAmount, DataAmount, Flow->Hint);
        Flow->Source = Source;
        Flow->Dest = Dest;
        Flow->Route = route;
        Flow->RouteEpoch = FRouteEpoch;
    } else {
        route->AddTraffic(SourcePort, DestPort, PacketAmount, DataAmount);
    }
    if (created && OnAfterAddLinkRoute)
        OnAfterAddLinkRoute(this, route);
}

bool TVarno::RouteAddressKey(const TLinkRoute* Route, std::uint64_t& Key)
{
    const TTerminatingNode* x = Route->SourceNode();
    const TTerminatingNode* y = Route->DestNode();
    std::uint32_t a, b;
    if (!x || !y || !ParseIPText(x->IPAddress(), a) || !ParseIPText(y->IPAddress(), b))
        return false;
    Key = AddressPairKey(a, b);
    return true;
}

void TVarno::UnlistLinkRoute(TLinkRoute* Route)
{
    std::uint64_t key;
    UnlistLinkRoute(Route, RouteAddressKey(Route, key) ? &key : nullptr);
}

void TVarno::UnlistLinkRoute(TLinkRoute* Route, const std::uint64_t* Key)
{
    // Flows that know the route must look again.
    ++FRouteEpoch;
    if (!FWaitingRoutes.empty()) {
        const auto waiting = std::find_if(FWaitingRoutes.begin(), FWaitingRoutes.end(),
                                          [Route](const TWaitingRoute& w) { return w.Route == Route; });
        if (waiting != FWaitingRoutes.end()) {
            FWaitingRoutes.erase(waiting);
            return;
        }
    }
    // An entry that holds the route is its own, whichever nodes of those
    // addresses its ends are now: no need to ask the address index.
    if (Key && FRouteIndex.Remove(*Key, Route)) {
        FillRouteEntry(true, *Key, {});
        return;
    }
    const TTerminatingNode* x = Route->SourceNode();
    const TTerminatingNode* y = Route->DestNode();
    if (const auto it = FRoutesByNodes.find(RouteKey(x, y)); it != FRoutesByNodes.end() && it->second == Route) {
        FRoutesByNodes.erase(it);
        FillRouteEntry(false, 0, RouteKey(x, y));
        return;
    }
    // A user moved the route's ends: the indexes must still never keep it.
    for (const std::uint64_t key : FRouteIndex.RemoveRoute(Route))
        FillRouteEntry(true, key, {});
    std::vector<TRouteKey> emptied;
    for (auto it = FRoutesByNodes.begin(); it != FRoutesByNodes.end();) {
        if (it->second == Route) {
            emptied.push_back(it->first);
            it = FRoutesByNodes.erase(it);
        } else {
            ++it;
        }
    }
    for (const TRouteKey& nodes : emptied)
        FillRouteEntry(false, 0, nodes);
}

void TVarno::FillRouteEntry(bool ByAddress, std::uint64_t Key, const TRouteKey& Nodes)
{
    if (FWaitingRoutes.empty())
        return;
    const auto next = std::find_if(FWaitingRoutes.begin(), FWaitingRoutes.end(), [&](const TWaitingRoute& w) {
        return w.ByAddress == ByAddress && (ByAddress ? w.Key == Key : w.Nodes == Nodes);
    });
    if (next == FWaitingRoutes.end())
        return;
    if (ByAddress)
        FRouteIndex.Add(Key, next->Route);
    else
        FRoutesByNodes.emplace(Nodes, next->Route);
    FWaitingRoutes.erase(next);
}

void TVarno::UnlistLinkRoutes(const std::vector<std::unique_ptr<TLinkRoute>>& Routes)
{
    // Each removal waits for memory three times over: the route, its hosts'
    // texts, then the index slot, each scattered across a large picture.
    // Asked for a step at a time, Ahead routes apart, the waits of
    // successive routes overlap instead of adding up.
    constexpr std::size_t Ahead = 8;
    struct TKnownKey {
        std::uint64_t Key = 0;
        bool Known = false;
    };
    std::array<TKnownKey, 2 * Ahead> keys;  // from the third step to the fourth
    const std::size_t count = Routes.size();
    for (std::size_t i = 0; i < count + 3 * Ahead; ++i) {
        if (i < count)
            PrefetchObject(Routes[i].get());
        if (const std::size_t j = i - Ahead; i >= Ahead && j < count) {
            if (const TTerminatingNode* x = Routes[j]->SourceNode())
                PrefetchObject(x);
            if (const TTerminatingNode* y = Routes[j]->DestNode())
                PrefetchObject(y);
        }
        if (const std::size_t j = i - 2 * Ahead; i >= 2 * Ahead && j < count) {
            TKnownKey& key = keys[j % keys.size()];
            key.Known = RouteAddressKey(Routes[j].get(), key.Key);
            if (key.Known)
                FRouteIndex.Prefetch(key.Key);
        }
        if (const std::size_t j = i - 3 * Ahead; i >= 3 * Ahead && j < count) {
            const TKnownKey& key = keys[j % keys.size()];
            UnlistLinkRoute(Routes[j].get(), key.Known ? &key.Key : nullptr);
        }
    }
}

void TVarno::RemoveFromNodeLinkRoutes(const std::vector<const TLinkRoute*>& Routes)
{
    if (Routes.empty())
        return;
    // The set is made once a node turns out to list a route: the component
    // lists none itself, and a pass may remove a million routes.
    std::optional<std::unordered_set<const TLinkRoute*>> dying;
    for (const auto& node : FNodeList) {
        // Read through the const accessor first: asking an empty node for
        // its list to change would give it one.
        if (std::as_const(*node).LinkRoutes().empty())
            continue;
        if (!dying)
            dying.emplace(Routes.begin(), Routes.end());
        auto& links = node->LinkRoutes();
        const auto kept = std::remove_if(links.begin(), links.end(), [&](const TLinkRoute* r) { return dying->count(r) != 0; });
        if (kept != links.end()) {
            links.erase(kept, links.end());
            node->SetChanged(true);
        }
    }
}

void TVarno::DeleteLinkRoute(TLinkRoute* Route)
{
    const auto pos = std::find_if(FRouteList.begin(), FRouteList.end(),
                                  [Route](const std::unique_ptr<TLinkRoute>& r) { return r.get() == Route; });
    // A route that is not ours is left to whoever owns it.
    if (pos == FRouteList.end())
        return;
    if (OnBeforeDeleteLinkRoute)
        OnBeforeDeleteLinkRoute(this, Route);
    // The handler may have changed the list: look the route up again. A
    // route no longer listed was deleted, and destroyed, by the handler.
    const auto again = std::find_if(FRouteList.begin(), FRouteList.end(),
                                    [Route](const std::unique_ptr<TLinkRoute>& r) { return r.get() == Route; });
    if (again != FRouteList.end())
        DropLinkRoute(again);
}

void TVarno::DropLinkRoute(std::vector<std::unique_ptr<TLinkRoute>>::iterator Position)
{
    const std::unique_ptr<TLinkRoute> route = std::move(*Position);
    FRouteList.erase(Position);
    RemoveFromNodeLinkRoutes({route.get()});
    UnlistLinkRoute(route.get());
}

template <class TDies>
void TVarno::RemoveRoutesIf(TDies Dies)
{
    if (OnBeforeDeleteLinkRoute) {
        // A handler may look at the lists: each route leaves all of them
        // before the next one is announced.
        for (std::size_t i = FRouteList.size(); i-- > 0;) {
            if (i >= FRouteList.size())
                continue;
            TLinkRoute* route = FRouteList[i].get();
            if (!Dies(route))
                continue;
            if (OnBeforeDeleteLinkRoute)
                OnBeforeDeleteLinkRoute(this, route);
            // The handler may have changed the list.
            if (i >= FRouteList.size() || FRouteList[i].get() != route)
                continue;
            DropLinkRoute(FRouteList.begin() + std::ptrdiff_t(i));
        }
        return;
    }

    // Without a handler nothing looks at the lists during the pass: the
    // routes that go are unlisted and destroyed together at the end, so a
    // pass costs O(routes + nodes) however many routes it removes, and the
    // removals of a flood of hosts aged out at once can overlap their waits
    // for memory.
    std::vector<std::unique_ptr<TLinkRoute>> removed;
    struct TFinish {
        TVarno& Self;
        std::vector<std::unique_ptr<TLinkRoute>>& Removed;
        ~TFinish()
        {
            if (Removed.empty())
                return;
            Self.UnlistLinkRoutes(Removed);
            std::vector<const TLinkRoute*> routes;
            routes.reserve(Removed.size());
            for (const auto& r : Removed)
                routes.push_back(r.get());
            Self.RemoveFromNodeLinkRoutes(routes);
            std::erase_if(Self.FRouteList, [](const std::unique_ptr<TLinkRoute>& r) { return !r; });
        }
    } finish{*this, removed};

    for (std::size_t i = FRouteList.size(); i-- > 0;) {
        if (Dies(FRouteList[i].get()))
            removed.push_back(std::move(FRouteList[i]));
    }
}

void TVarno::AgeLinkRoutes()
{
    ++FCurrentStamp;
    RemoveRoutesIf([](TLinkRoute* Route) {
        Route->Age();
        return Route->TotalDataAmount() == 0 && Route->TotalPacketAmount() == 0;
    });
    ExpireNodes();
}

void TVarno::ForgetFlows()
{
    std::fill_n(FFlowSets.get(), std::size_t(1) << FlowSetBits, TFlowSet{});
    std::fill_n(FFlows.get(), FlowWays << FlowSetBits, TFlow{});
    FFlowClock = 0;
}

void TVarno::ExpireNodes()
{
    // Nodes that a packet's handling or RecordTraffic holds stay until the
    // next pass; so do those of a pass that a handler of this one started.
    if (FExpiring || FHandlersRunning > 0 || FRecording > 0)
        return;
    const bool byAge = NodeLifeTime > 0;
    const std::size_t most = MaximumNodes > 0 ? std::size_t(MaximumNodes) : SIZE_MAX;
    const bool over = FNodeList.size() > most;
    if (!byAge && !over)
        return;
    const auto idleOf = [this](const TTerminatingNode* Node) {
        // Ticks since the node's last packet; wraps harmlessly.
        return std::uint32_t(FCurrentStamp) - std::uint32_t(Node->Stamp());
    };
    struct TCandidate {
        TTerminatingNode* Node;
        std::uint32_t Idle;
        std::uint32_t Routed;  // routes that join it (any, for a node that lists routes)
        bool Goes;
    };
    // Nodes in list order that may go: the expired ones, and all of them
    // when there are too many.
    std::vector<TCandidate> candidates;
    for (const auto& node : FNodeList) {
        const std::uint32_t idle = idleOf(node.get());
        if (over || (byAge && idle >= std::uint32_t(NodeLifeTime)))
            candidates.push_back({node.get(), idle, std::as_const(*node).LinkRoutes().empty() ? 0u : 1u, false});
    }
    if (candidates.empty())
        return;
    TNodeNumbers at(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k)
        at.Add(candidates[k].Node, k);
    const auto markRouted = [&] {
        for (const auto& route : FRouteList)
            for (const TTerminatingNode* end : {route->SourceNode(), route->DestNode()})
                if (const std::ptrdiff_t k = at.Find(end); k >= 0)
                    ++candidates[std::size_t(k)].Routed;
    };
    markRouted();

    std::size_t kept = FNodeList.size();
    for (TCandidate& c : candidates) {
        if (byAge && c.Idle >= std::uint32_t(NodeLifeTime) && !c.Routed) {
            c.Goes = true;
            --kept;
        }
    }
    // Too many still: those without routes before those with, the longest
    // idle first, and of equally idle ones those with fewer routes (a host
    // that all the others talk to costs them all their routes), then the
    // first seen.
    std::vector<const TTerminatingNode*> routedGoing;
    if (kept > most) {
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            if (!candidates[k].Goes)
                order.push_back(k);
        const std::size_t excess = kept - most;
        std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(excess - 1), order.end(),
                          [&](std::size_t x, std::size_t y) {
                              const TCandidate& a = candidates[x];
                              const TCandidate& b = candidates[y];
                              if ((a.Routed != 0) != (b.Routed != 0))
                                  return a.Routed == 0;
                              if (a.Idle != b.Idle)
                                  return a.Idle > b.Idle;
                              if (a.Routed != b.Routed)
                                  return a.Routed < b.Routed;
                              return x < y;
                          });
        for (std::size_t i = 0; i < excess; ++i) {
            TCandidate& c = candidates[order[i]];
            c.Goes = true;
            if (c.Routed)
                routedGoing.push_back(c.Node);
        }
    }

    FExpiring = true;
    struct TEndExpiring {
        bool& Flag;
        ~TEndExpiring() { Flag = false; }
    } endExpiring{FExpiring};

    // A node that goes takes its routes with it.
    if (!routedGoing.empty()) {
        TNodeNumbers ends(routedGoing.size());
        for (const TTerminatingNode* node : routedGoing)
            ends.Add(node, 0);
        RemoveRoutesIf([&ends](const TLinkRoute* Route) {
            return ends.Find(Route->SourceNode()) >= 0 || ends.Find(Route->DestNode()) >= 0;
        });
    }

    // Announced nodes leave together, also when a save or a handler throws
    // for a later one; that one and those after it stay.
    std::vector<std::size_t> announced;
    const bool handlers = bool(OnBeforeDeleteTerminatingNode) || bool(OnBeforeDeleteLinkRoute);
    struct TFinish {
        TVarno& Self;
        std::vector<TCandidate>& Candidates;
        std::vector<std::size_t>& Announced;
        bool Handlers;
        std::function<void()> MarkRouted;
        ~TFinish()
        {
            if (Announced.empty())
                return;
            // A handler may have sent a node traffic or given it a route
            // meanwhile: such a node stays.
            if (Handlers) {
                for (TCandidate& c : Candidates)
                    c.Routed = std::as_const(*c.Node).LinkRoutes().empty() ? 0u : 1u;
                MarkRouted();
            }
            std::vector<const TTerminatingNode*> nodes;
            for (const std::size_t k : Announced) {
                const TCandidate& c = Candidates[k];
                if (!Handlers || (!c.Routed && std::uint32_t(Self.FCurrentStamp) - std::uint32_t(c.Node->Stamp()) == c.Idle))
                    nodes.push_back(c.Node);
            }
            Self.RemoveNodes(nodes);
        }
    } finish{*this, candidates, announced, handlers, markRouted};

    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!candidates[k].Goes)
            continue;
        TTerminatingNode* node = candidates[k].Node;
        if (LoadAndSaveIPNames && (!node->CustomName().empty() || !node->IPName().empty() ||
                                   !node->UNCName().empty() || !node->MacAddress().empty())) {
            // Names the file holds already are not written again.
            const TIniSnapshot& file = NodeNames();
            const std::string& section = node->IPAddress();
            if (!file.SectionExists(section) || file.ReadString(section, "Custom Name", "") != node->CustomName() ||
                file.ReadString(section, "IP Name", "") != node->IPName() ||
                file.ReadString(section, "UNC Name", "") != node->UNCName() ||
                file.ReadString(section, "MacAddress", "") != node->MacAddress())
                SaveNodeNames(node);
        }
        if (OnBeforeDeleteTerminatingNode)
            OnBeforeDeleteTerminatingNode(this, node);
        announced.push_back(k);
    }
}

void TVarno::RemoveNodes(const std::vector<const TTerminatingNode*>& Nodes)
{
    if (Nodes.empty())
        return;
    // Flows and indexes first: nothing may name a node once it is gone.
    ForgetFlows();
    TNodeNumbers going(Nodes.size());
    for (const TTerminatingNode* node : Nodes)
        going.Add(node, 0);
    // Addresses whose indexed node goes: a second node of such an address
    // becomes the one found, and its routes must be found by address then.
    // Only users make second nodes.
    std::vector<std::uint32_t> vacated;
    if (FSecondNodes > 0)
        for (const TTerminatingNode* node : Nodes)
            if (std::uint32_t number; ParseIPText(node->IPAddress(), number) && FNodeByAddress.FindNode(number) == node)
                vacated.push_back(number);
    const std::size_t peak = FNodeList.size();
    std::vector<std::unique_ptr<TTerminatingNode>> removed;
    removed.reserve(Nodes.size());
    std::erase_if(FNodeList, [&](std::unique_ptr<TTerminatingNode>& node) {
        if (going.Find(node.get()) < 0)
            return false;
        removed.push_back(std::move(node));
        return true;
    });
    // Positions have moved: the indexes are made again, in list order, so
    // that of two nodes of one address the first listed is found, as before.
    FNodeIndex.clear();
    FNodeByAddress.Reset(FNodeList.size(), peak);
    FSecondNodes = 0;
    for (std::size_t i = 0; i < FNodeList.size(); ++i) {
        TTerminatingNode* node = FNodeList[i].get();
        const bool first = [&] {
            std::uint32_t number;
            return ParseIPText(node->IPAddress(), number) ? FNodeByAddress.Add(number, int(i), node)
                                                          : FNodeIndex.emplace(node->IPAddress(), int(i)).second;
        }();
        if (!first)
            ++FSecondNodes;
    }
    if (std::any_of(vacated.begin(), vacated.end(), [this](std::uint32_t a) { return FNodeByAddress.FindNode(a); }))
        ReindexRoutes();
}

void TVarno::ReindexRoutes()
{
    // As ListRoute would have placed them, in list order: the first listed
    // route of a pair holds its entry, later ones wait.
    FRouteIndex.Clear();
    FRoutesByNodes.clear();
    FWaitingRoutes.clear();
    ++FRouteEpoch;
    for (const auto& route : FRouteList) {
        TTerminatingNode* x = route->SourceNode();
        TTerminatingNode* y = route->DestNode();
        if (std::uint64_t key; AddressPairKeyOf(x, y, key)) {
            if (!FRouteIndex.Add(key, route.get()))
                FWaitingRoutes.push_back({route.get(), true, key, {}});
        } else if (const TRouteKey nodes = RouteKey(x, y); !FRoutesByNodes.try_emplace(nodes, route.get()).second) {
            FWaitingRoutes.push_back({route.get(), false, 0, nodes});
        }
    }
}

// ---------------------------------------------------------------------------
// Node names

TVarno::TFileIdentity TVarno::TFileIdentity::Of(const struct stat* Status)
{
    TFileIdentity identity;
    if (!Status || !S_ISREG(Status->st_mode))
        return identity;
    identity.Exists = true;
    identity.Device = Status->st_dev;
    identity.Inode = Status->st_ino;
    identity.Size = std::uint64_t(Status->st_size);
    identity.ModifiedNs = std::int64_t(Status->st_mtim.tv_sec) * 1000000000 + Status->st_mtim.tv_nsec;
    identity.ChangedNs = std::int64_t(Status->st_ctim.tv_sec) * 1000000000 + Status->st_ctim.tv_nsec;
    return identity;
}

const TIniSnapshot& TVarno::NodeNames() const
{
    // The frames of one delivery batch were all captured before the first
    // of them is handled, so whatever their senders wrote to the file before
    // sending them is there when the batch's first new host looks: the rest
    // of the batch needs no look of its own. A save of ours makes the next
    // new host look again. Outside a batch every new host looks.
    const TCustomSnoop* snoop = FCaptureSender == CaptureComponent.get()
                                    ? CaptureComponent.get()
                                    : dynamic_cast<const TCustomSnoop*>(FCaptureSender);
    const std::uint64_t batch = snoop ? snoop->DeliveryBatch() : 0;
    if (batch != 0 && batch == FNodeNamesBatch && FNodeNames && FNodeNames->FileName == NodeNamesFile)
        return FNodeNames->Names;
    FNodeNamesBatch = 0;

    // New hosts can arrive by the thousand a second: the file is parsed again
    // only when it is another file or has changed. Whether it has is asked of
    // its status first, which costs less than opening it; only a change
    // opens it. Opening it only to read never creates it.
    struct stat st {};
    const TFileIdentity now = TFileIdentity::Of(stat(NodeNamesFile.c_str(), &st) == 0 ? &st : nullptr);
    if (FNodeNames && FNodeNames->FileName == NodeNamesFile && FNodeNames->Identity == now) {
        FNodeNamesBatch = batch;
        return FNodeNames->Names;
    }
    auto seen = std::make_unique<TNodeNamesCache>();
    seen->FileName = NodeNamesFile;
    seen->Identity = now;
    if (now.Exists) {
        // O_NONBLOCK: a FIFO put in the file's place meanwhile must not stall
        // the packet path. The text is read through the descriptor, identified
        // again, so that the text and its identity belong together. A file
        // that cannot be opened gives no names and is kept as no file, so the
        // next new host tries again (the failure may pass, as a lack of
        // descriptors does). An unreadable or oversized file reads as empty,
        // as TIniFile reads it.
        std::string text;
        const int fd = open(NodeNamesFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        seen->Identity = TFileIdentity::Of(fd >= 0 && fstat(fd, &st) == 0 ? &st : nullptr);
        if (seen->Identity.Exists)
            ReadIniFileText(fd, text);
        if (fd >= 0)
            close(fd);
        // Only the four name keys are kept, whatever else the file holds.
        seen->Names = TIniSnapshot::FromText(text, {"Custom Name", "IP Name", "UNC Name", "MacAddress"});
    }
    // A file there that could not be opened is tried again by the next new
    // host, as outside a batch.
    if (!now.Exists || seen->Identity.Exists)
        FNodeNamesBatch = batch;
    FNodeNames = std::move(seen);
    return FNodeNames->Names;
}

void TVarno::LoadNodeNames(TTerminatingNode* Node) const
{
    const TIniSnapshot& file = NodeNames();
    const std::string& section = Node->IPAddress();
    // Most new hosts have no section: their names stay empty.
    if (!file.SectionExists(section))
        return;
    if (Node->CustomName().empty())
        Node->SetCustomName(file.ReadString(section, "Custom Name", ""));
    if (Node->IPName().empty())
        Node->SetIPName(file.ReadString(section, "IP Name", ""));
    if (Node->UNCName().empty())
        Node->SetUNCName(file.ReadString(section, "UNC Name", ""));
    if (Node->MacAddress().empty())
        Node->SetMacAddress(file.ReadString(section, "MacAddress", ""));
}

void TVarno::SaveNodeNames(const TTerminatingNode* Node) const
{
    // The four keys in one replacement of the file: a failed write leaves
    // none of them, never some. The next new host reads the file as written.
    FNodeNamesBatch = 0;
    TIniFile(NodeNamesFile).WriteStrings(Node->IPAddress(), {{"Custom Name", Node->CustomName()},
                                                             {"IP Name", Node->IPName()},
                                                             {"UNC Name", Node->UNCName()},
                                                             {"MacAddress", Node->MacAddress()}});
}

// ---------------------------------------------------------------------------
// Name query scheduling

void TVarno::tNameQueryTimer_Timer(TObject* /*Sender*/)
{
    tNameQueryTimer->SetEnabled(false);
    struct TEnableAgain {
        TTimer& Timer;
        ~TEnableAgain() { Timer.SetEnabled(true); }
    } enableAgain{*tNameQueryTimer};

    while (FRunningNameQueries < MaximumNameQueryThreads && !NameQueryQueue.empty()) {
        ++FRunningNameQueries;
        auto thread = std::make_unique<TNameQueryThread>(NameQueryQueue.front());
        thread->OnSuccess = [this](TObject* Sender, const std::string& IPAddress, const std::string& IPName,
                                   const std::string& UNCName, const std::string& MacAddress) {
            NameQueryThreadSuccess(Sender, IPAddress, IPName, UNCName, MacAddress);
        };
        thread->OnTerminate = [this](TObject* Sender) { NameQueryThreadTerminate(Sender); };
        thread->Token = FNameQueryToken;
        // The operating-system thread comes to life in Resume. Should that
        // fail, the unstarted object goes and its address stays first in the
        // queue; the address leaves the queue only with a running thread.
        thread->Resume();
        // The thread frees itself when it ends.
        thread.release();
        NameQueryQueue.pop_front();
    }
}

void TVarno::NameQueryThreadTerminate(TObject* /*Sender*/) { --FRunningNameQueries; }

void TVarno::NameQueryThreadSuccess(TObject* /*Sender*/, const std::string& IPAddress, const std::string& IPName,
                                    const std::string& UNCName, const std::string& MacAddress)
{
    const int i = FindTerminatingNode(IPAddress);
    if (i < 0)
        return;
    TTerminatingNode* node = FNodeList[std::size_t(i)].get();
    // A name the node already has is kept.
    if (node->IPName().empty())
        node->SetIPName(IPName);
    if (node->UNCName().empty())
        node->SetUNCName(UNCName);
    if (node->MacAddress().empty())
        node->SetMacAddress(MacAddress);
    if (LoadAndSaveIPNames)
        SaveNodeNames(node);
}
