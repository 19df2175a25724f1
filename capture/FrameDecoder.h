#pragma once
// Which captured frames count, and where their parts are: an IPv4 packet
// carrying TCP or UDP, with both port fields among the captured bytes. The
// one decoder of the traffic component, and the one place that knows the
// link layers in front of the IPv4 header, so that everything that looks at
// a frame (handling it, asking memory ahead for what its handling reads, or
// deciding whether an adapter or a file can be counted at all) agrees.

#include "capture/Snoop.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>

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

// The link layers that carry IPv4 on Linux and are read here (libpcap's
// DLT_* numbers, as pcap_datalink gives them for a live adapter and for a
// capture file alike): Ethernet; raw IP (tun, WireGuard: the frame is the IP
// packet), raw IPv4; Linux cooked v1 and v2 (the "any" device, and devices
// without a link-layer header of their own).
constexpr bool CountableLinkType(int LinkType)
{
    switch (LinkType) {
    case DLT_EN10MB:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
        return true;
    default:
        return false;
    }
}

// Says which link types CountableLinkType takes, for refusals.
constexpr const char* CountableLinkTypesText =
    "Ethernet (EN10MB), raw IP (RAW, IPV4) and Linux cooked (LINUX_SLL, LINUX_SLL2)";

// A link type's name and description as libpcap gives them:
// "LINUX_SLL (Linux cooked v1)".
inline std::string LinkTypeText(int LinkType)
{
    const char* name = pcap_datalink_val_to_name(LinkType);
    const char* description = pcap_datalink_val_to_description(LinkType);
    std::string text = name ? name : "DLT " + std::to_string(LinkType);
    if (description)
        text += std::string(" (") + description + ")";
    return text;
}

namespace framedetail {
constexpr std::uint32_t EthernetHeaderSize = 14;
// Linux cooked v1: packet type, ARPHRD type, address length, 8 address
// bytes, then the EtherType of the payload.
constexpr std::uint32_t CookedHeaderSize = 16;
constexpr std::uint32_t CookedProtocolAt = 14;
// Linux cooked v2: the EtherType first, then reserved bytes, interface
// index, ARPHRD type, packet type, address length and 8 address bytes.
constexpr std::uint32_t Cooked2HeaderSize = 20;
constexpr std::uint32_t Cooked2ProtocolAt = 0;
constexpr std::uint16_t EtherTypeIPv4 = 0x0800;
// The IPv4 header (the transport header is read at its 20th byte) and the
// two port fields.
constexpr std::uint32_t PortsEnd = 20 + 4;

[[gnu::always_inline]] inline std::uint16_t BigEndian16(const std::uint8_t* At)
{
    return std::uint16_t(At[0] << 8 | At[1]);
}
} // namespace framedetail

// Reads a frame of the given link type (DLT_*) within its captured bytes.
// A frame counts when it is IPv4 (EtherType 0x0800 in an Ethernet or cooked
// header, version 4 in a raw one; raw IP may carry IPv6) carrying TCP or
// UDP, with both port fields captured. Every other frame is refused, and so
// is every frame of a link type that CountableLinkType does not take.
// Always inlined: out of line, the call costs the look-ahead more than the
// reading.
[[gnu::always_inline]] inline bool DecodeFrame(int LinkType, const pcap_pkthdr* Header, const std::uint8_t* Frame,
                                               TFrameFlow& Flow)
{
    using namespace framedetail;
    const std::uint32_t capLen = Header->caplen;
    std::uint32_t linkHeader;
    switch (LinkType) {
    case DLT_EN10MB:
        if (capLen < EthernetHeaderSize + PortsEnd ||
            !GetIPHeader(reinterpret_cast<PETHERNET_HDR>(Frame), &Flow.IP))
            return false;
        linkHeader = EthernetHeaderSize;
        break;
    case DLT_LINUX_SLL:
        if (capLen < CookedHeaderSize + PortsEnd || BigEndian16(Frame + CookedProtocolAt) != EtherTypeIPv4)
            return false;
        linkHeader = CookedHeaderSize;
        Flow.IP = reinterpret_cast<PIP_HDR>(Frame + linkHeader);
        break;
    case DLT_LINUX_SLL2:
        if (capLen < Cooked2HeaderSize + PortsEnd || BigEndian16(Frame + Cooked2ProtocolAt) != EtherTypeIPv4)
            return false;
        linkHeader = Cooked2HeaderSize;
        Flow.IP = reinterpret_cast<PIP_HDR>(Frame + linkHeader);
        break;
    case DLT_RAW:
    case DLT_IPV4:
        if (capLen < PortsEnd || (Frame[0] >> 4) != 4)
            return false;
        linkHeader = 0;
        Flow.IP = reinterpret_cast<PIP_HDR>(Frame);
        break;
    default:
        return false;
    }
    Flow.IPCaptured = capLen - linkHeader;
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
