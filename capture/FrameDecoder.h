#pragma once
// Which captured frames count, and where their parts are: an IPv4 packet
// carrying TCP or UDP, with both port fields among the captured bytes. The
// one decoder of the traffic component, so that everything that looks at a
// frame (handling it, or asking memory ahead for what its handling reads)
// agrees on which frames count.

#include "capture/Snoop.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>

#include <cstdint>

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
constexpr std::uint32_t EthernetHeaderSize = 14;
// The IPv4 header (the transport header is read at its 20th byte) and the
// two port fields.
constexpr std::uint32_t PortsEnd = 20 + 4;
} // namespace framedetail

// Reads a frame of the given link type (DLT_*) within its captured bytes.
// A frame too short for both port fields is refused like any frame that is
// not IPv4 TCP or UDP; so is every frame of a link type not read here.
// Always inlined: out of line, the call costs the look-ahead more than the
// reading.
[[gnu::always_inline]] inline bool DecodeFrame(int LinkType, const pcap_pkthdr* Header, const std::uint8_t* Frame,
                                               TFrameFlow& Flow)
{
    using namespace framedetail;
    if (LinkType != DLT_EN10MB)
        return false;
    if (Header->caplen < EthernetHeaderSize + PortsEnd)
        return false;
    if (!GetIPHeader(reinterpret_cast<PETHERNET_HDR>(Frame), &Flow.IP))
        return false;
    Flow.IPCaptured = Header->caplen - EthernetHeaderSize;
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
