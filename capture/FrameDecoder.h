// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which captured frames count, and where their parts are: an IPv4 packet
// carrying TCP or UDP, with both port fields among the captured bytes. The
// one decoder of the traffic component: everything that looks at a frame
// (handling it, or asking memory ahead for what its handling reads) reads it
// here, behind the link layer that its row in capture/LinkTypes.h describes.

#include "capture/LinkTypes.h"
#include "capture/Snoop.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>

#include <cstdint>
#include <utility>

struct TFrameFlow {
    PIP_HDR IP = nullptr;
    PTCP_HDR TCP = nullptr;  // set for TCP
    PUDP_HDR UDP = nullptr;  // set for UDP
    std::uint32_t SourceAddr = 0, DestAddr = 0;
    std::uint32_t Ports = 0;  // source port << 16 | destination port
    // The captured bytes from the IPv4 header on: at least the 24 up to the
    // end of the port fields.
    std::uint32_t IPCaptured = 0;
    int SourcePort() const { return int(Ports >> 16); }
    int DestPort() const { return int(Ports & 0xFFFF); }
};

namespace framedetail {
// The IPv4 header (the transport header is read at its 20th byte) and the
// two port fields.
constexpr std::uint32_t PortsEnd = 20 + 4;

// The transport header of the IPv4 packet in Flow.IP, its ports and the
// addresses; false for a protocol other than TCP or UDP.
[[gnu::always_inline]] inline bool DecodeTransport(TFrameFlow& Flow)
{
    if (GetTCPHeader(Flow.IP, &Flow.TCP))
        Flow.Ports = std::uint32_t(ntohs(Flow.TCP->SourcePort)) << 16 | ntohs(Flow.TCP->DestPort);
    else if (GetUDPHeader(Flow.IP, &Flow.UDP))
        Flow.Ports = std::uint32_t(ntohs(Flow.UDP->SourcePort)) << 16 | ntohs(Flow.UDP->DestPort);
    else
        return false;
    Flow.SourceAddr = ntohl(Flow.IP->SourceAddress);
    Flow.DestAddr = ntohl(Flow.IP->DestAddress);
    return true;
}

// A frame behind the link layer of row Row; the row is a constant here, so
// each link type reads its fixed offsets.
template <std::size_t Row>
[[gnu::always_inline]] inline bool DecodeLinked(const pcap_pkthdr* Header, const std::uint8_t* Frame,
                                                TFrameFlow& Flow)
{
    constexpr TLinkLayer Link = LinkLayers[Row];
    const std::uint32_t capLen = Header->caplen;
    if (capLen < Link.HeaderSize + PortsEnd || NetworkProtocol(Link, Frame) != TNetworkProtocol::IPv4)
        return false;
    Flow.IP = reinterpret_cast<PIP_HDR>(Frame + Link.HeaderSize);
    Flow.IPCaptured = capLen - Link.HeaderSize;
    return DecodeTransport(Flow);
}

template <std::size_t... Rows>
[[gnu::always_inline]] inline bool DecodeByRow(int LinkType, const pcap_pkthdr* Header, const std::uint8_t* Frame,
                                               TFrameFlow& Flow, std::index_sequence<Rows...>)
{
    bool counts = false;
    (void)((LinkType == LinkLayers[Rows].LinkType && (counts = DecodeLinked<Rows>(Header, Frame, Flow), true)) ||
           ...);
    return counts;
}
} // namespace framedetail

// Reads a frame of the given link type (DLT_*) within its captured bytes.
// A frame counts when its network layer, as the link type's row finds it
// (EtherType 0x0800 in an Ethernet or cooked header, version 4 of a raw
// packet), is IPv4 carrying TCP or UDP, with both port fields captured.
// Every other frame is refused, and so is every frame of a link type without
// a row. Always inlined: out of line, the call costs the look-ahead more than
// the reading.
[[gnu::always_inline]] inline bool DecodeFrame(int LinkType, const pcap_pkthdr* Header, const std::uint8_t* Frame,
                                               TFrameFlow& Flow)
{
    return framedetail::DecodeByRow(LinkType, Header, Frame, Flow, std::make_index_sequence<LinkLayerCount>());
}
