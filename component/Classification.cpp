// SPDX-License-Identifier: GPL-3.0-or-later
// The packet handler: which frames count, which ranges a packet matches, and
// what a matched packet raises. For one frame:
//   1. Keep only IPv4 packets that carry TCP or UDP (with both ports captured).
//   2. Match the packet against the allow ranges; a packet that matches none
//      leaves no trace.
//   3. Hand it to the data event when one takes it, else record it in the
//      bookkeeping.
//   4. Raise the update event with the numbers of the matching ranges.

#include "component/VarnoComponent.h"

#include "component/VarnoState.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace {

// From the IPv4 header: the TCP data-offset byte is its 33rd byte, the UDP
// length field ends at its 26th.
constexpr std::uint32_t kTCPDataOffsetEnd = 20 + 13;
constexpr std::uint32_t kUDPLengthEnd = 20 + 6;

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

// The numbers of the rules whose own Matches accepts the packet ("1,3,10"),
// only the first under FirstOnly; empty when none does.
void MatchEachRule(const TAllowRangeList& Rules, bool FirstOnly, const TFrameFlow& Frame, TMatchedRanges& Ranges)
{
    Ranges.Text.clear();
    Ranges.Numbers.clear();
    for (std::size_t i = 0; i < Rules.size(); ++i) {
        if (!Rules[i]->Matches(Frame.SourceAddr, Frame.DestAddr, Frame.SourcePort(), Frame.DestPort()))
            continue;
        if (!Ranges.Text.empty())
            Ranges.Text += ',';
        char number[24];
        Ranges.Text.append(number, std::to_chars(number, number + sizeof number, i + 1).ptr);
        Ranges.Numbers.push_back(int(i + 1));
        if (FirstOnly)
            break;
    }
}

// Counts the handlers running while it lives.
struct THandlersRunning {
    int& Count;
    explicit THandlersRunning(int& c) : Count(c) { ++Count; }
    ~THandlersRunning() { --Count; }
};

} // namespace

void TVarno::SnoopCapture(TObject* Sender, PPCAP_PKTHDR PacketHeader, PETHERNET_HDR EthernetHeader)
{
    // Kept for the node names, and given back however the frame's handling
    // ends (a handler may deliver frames of its own meanwhile).
    struct TDelivering {
        TObject*& Place;
        TObject* const Outer;
        TDelivering(TObject*& P, TObject* Sender) : Place(P), Outer(std::exchange(P, Sender)) {}
        ~TDelivering() { Place = Outer; }
    } delivering(F->CaptureSender, Sender);
    HandleFrame(PacketHeader, reinterpret_cast<const std::uint8_t*>(EthernetHeader));
}

const std::vector<int>* TVarno::MatchedRangeNumbers(const std::string& MatchedRanges) const
{
    const TMatchedRanges* raised = F->RaisedRanges;
    return raised && &raised->Text == &MatchedRanges ? &raised->Numbers : nullptr;
}

void TVarno::SnoopCaptureAhead(TObject* /*Sender*/, const pcap_pkthdr* const* Headers,
                               const std::uint8_t* const* Frames, std::size_t Count)
{
    // Frames that a capture will deliver one by one: what their handling
    // reads is asked of memory now.
    if (!F->Destroying)
        F->Fast.LookAhead(LinkType, Headers, Frames, Count, F->NodeList.size());
}

std::size_t TVarno::HandleFrames(const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                                 std::size_t Count)
{
    std::size_t counted = 0;
    for (std::size_t first = 0; first < Count; first += TFastPath::PrepareMost) {
        const std::size_t group = std::min(TFastPath::PrepareMost, Count - first);
        if (!F->Destroying)
            F->Fast.LookAhead(LinkType, Headers + first, Frames + first, group, F->NodeList.size());
        for (std::size_t i = first; i < first + group; ++i)
            counted += HandleFrame(Headers[i], Frames[i]) ? 1 : 0;
    }
    return counted;
}

bool TVarno::HandleFrame(const pcap_pkthdr* Header, const std::uint8_t* Frame)
{
    if (F->Destroying)
        return false;

    // 1. IPv4 with TCP or UDP; nothing is read beyond the captured bytes.
    TFrameFlow frame;
    if (!DecodeFrame(LinkType, Header, Frame, frame))
        return false;

    // 2. The matching ranges. A frame handled from inside a handler leaves
    // the outer frame's ranges and flow as they are.
    const bool outer = F->HandlersRunning == 0;
    std::optional<TMatchedRanges> nested;
    TMatchedRanges& local = outer ? F->OuterRanges : nested.emplace();
    const TMatchedRanges* matchedRanges = nullptr;
    TFlow* flow = nullptr;
    if (!F->Fast.MatchRanges(AllowRanges, ListFirstRangeMatchOnly, frame, outer, local, matchedRanges, flow)) {
        MatchEachRule(AllowRanges, ListFirstRangeMatchOnly, frame, local);
        matchedRanges = local.Text.empty() ? nullptr : &local;
    }
    if (!matchedRanges)
        return true;
    THandlersRunning running(F->HandlersRunning);

    const int sourcePort = frame.SourcePort();
    const int destPort = frame.DestPort();
    const int dataAmount = ntohs(frame.IP->TotalLength);

    // 3. The data event takes the packet, or the bookkeeping records it. The
    // texts come from the hosts' nodes when the packet is recorded, and are
    // built here only when a data event takes it.
    std::string sourceIP, destIP;
    const TOnTrafficData& dataEvent = frame.TCP ? OnTCPNetworkTrafficData : OnUDPNetworkTrafficData;
    bool takenByData = false;
    if (dataEvent) {
        const std::uint32_t capLen = Header->caplen;
        const std::uint8_t* data = nullptr;
        std::int32_t dataLen = 0;
        if (frame.TCP) {
            // Without the data-offset byte the segment counts as one without payload.
            takenByData = frame.IPCaptured >= kTCPDataOffsetEnd && GetTCPData(frame.IP, frame.TCP, &data, &dataLen);
        } else if (frame.IPCaptured >= kUDPLengthEnd) {
            takenByData = GetUDPData(frame.IP, frame.UDP, &data, &dataLen);
        } else {
            // The length field was not captured: an empty payload.
            takenByData = true;
            data = Frame + capLen;
        }
        if (takenByData) {
            data = ClipPayload(Frame, capLen, data, dataLen);
            sourceIP = IPToStr(frame.SourceAddr);
            destIP = IPToStr(frame.DestAddr);
            dataEvent(this, sourceIP, destIP, 1, dataAmount, sourcePort, destPort, data, dataLen);
        }
    }
    const std::string* sourceText = &sourceIP;
    const std::string* destText = &destIP;
    if (!takenByData) {
        TTerminatingNode* source = nullptr;
        TTerminatingNode* dest = nullptr;
        RecordPacket(*this, *F, frame, dataAmount, flow, source, dest);
        sourceText = &source->IPAddress();
        destText = &dest->IPAddress();
    }

    // 4. The update event, with the numbers of its text at hand for the
    // handler (MatchedRangeNumbers).
    const TOnTrafficUpdate& updateEvent = frame.TCP ? OnTCPNetworkTrafficUpdate : OnUDPNetworkTrafficUpdate;
    if (updateEvent) {
        struct TRaising {
            const TMatchedRanges*& Place;
            const TMatchedRanges* const Outer;
            TRaising(const TMatchedRanges*& P, const TMatchedRanges* Ranges) : Place(P), Outer(std::exchange(P, Ranges)) {}
            ~TRaising() { Place = Outer; }
        } raising(F->RaisedRanges, matchedRanges);
        updateEvent(this, *sourceText, *destText, 1, dataAmount, sourcePort, destPort, matchedRanges->Text);
    }
    return true;
}
