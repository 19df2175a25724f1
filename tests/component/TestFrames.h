// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Ethernet frames, and the same packets on other link layers, for driving
// the component's packet handler, and a way to hand them over in a heap
// block of exactly the captured length, so that AddressSanitizer reports
// any read past the captured bytes.

#include "capture/LinkTypes.h"
#include "component/VarnoComponent.h"

#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testframes {

constexpr std::uint16_t kIPv4 = 0x0800;
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

struct Packet {
    std::uint16_t EtherType = kIPv4;
    std::uint8_t Protocol = kTCP;
    std::uint32_t Source = 0x0A000001;  // 10.0.0.1, host order
    std::uint32_t Dest = 0x0A000002;    // 10.0.0.2
    std::uint16_t SourcePort = 40000;
    std::uint16_t DestPort = 80;
    int PayloadLength = 0;
    int TCPHeaderWords = 5;
    // Set to override the IPv4 total length / UDP length fields.
    int TotalLengthField = -1;
    int UDPLengthField = -1;
};

inline void Put16(std::vector<std::uint8_t>& f, size_t at, std::uint32_t v)
{
    f[at] = std::uint8_t(v >> 8);
    f[at + 1] = std::uint8_t(v);
}

inline void Put32(std::vector<std::uint8_t>& f, size_t at, std::uint32_t v)
{
    Put16(f, at, v >> 16);
    Put16(f, at + 2, v & 0xFFFF);
}

// The complete frame on the wire. The payload bytes are 0, 1, 2, ...
inline std::vector<std::uint8_t> Build(const Packet& p)
{
    const int transport = p.Protocol == kTCP ? p.TCPHeaderWords * 4 : p.Protocol == kUDP ? 8 : 8;
    std::vector<std::uint8_t> f(size_t(14 + 20 + transport + p.PayloadLength), 0);
    for (int i = 0; i < 6; ++i) {
        f[size_t(i)] = std::uint8_t(0x02);
        f[size_t(6 + i)] = std::uint8_t(0x04);
    }
    Put16(f, 12, p.EtherType);
    f[14] = 0x45;
    const int total = p.TotalLengthField >= 0 ? p.TotalLengthField : 20 + transport + p.PayloadLength;
    Put16(f, 16, std::uint32_t(total));
    f[22] = 64;
    f[23] = p.Protocol;
    Put32(f, 26, p.Source);
    Put32(f, 30, p.Dest);
    Put16(f, 34, p.SourcePort);
    Put16(f, 36, p.DestPort);
    if (p.Protocol == kTCP) {
        f[46] = std::uint8_t(p.TCPHeaderWords << 4);
        f[47] = 0x18;
    } else if (p.Protocol == kUDP) {
        const int udpLength = p.UDPLengthField >= 0 ? p.UDPLengthField : 8 + p.PayloadLength;
        Put16(f, 38, std::uint32_t(udpLength));
    }
    for (int i = 0; i < p.PayloadLength; ++i)
        f[size_t(14 + 20 + transport + i)] = std::uint8_t(i);
    return f;
}

// An Ethernet frame as an adapter of another link type (DLT_*) gives the
// same packet: behind a Linux cooked v1 or v2 header that carries its
// EtherType, or alone (raw IP and raw IPv4, which carry no EtherType).
inline std::vector<std::uint8_t> Relink(const std::vector<std::uint8_t>& ethernet, int linkType)
{
    const std::vector<std::uint8_t> packet(ethernet.begin() + 14, ethernet.end());
    std::vector<std::uint8_t> header;
    switch (linkType) {
    case DLT_EN10MB:
        return ethernet;
    case DLT_RAW:
    case DLT_IPV4:
        return packet;
    case DLT_LINUX_SLL:
        // Packet type 0 (to us), hardware type 1 (Ethernet), 6 address
        // bytes padded to 8, the EtherType.
        header = {0, 0, 0, 1, 0, 6};
        header.insert(header.end(), ethernet.begin() + 6, ethernet.begin() + 12);
        header.insert(header.end(), {0, 0, ethernet[12], ethernet[13]});
        break;
    case DLT_LINUX_SLL2:
        // The EtherType, reserved bytes, interface index 3, hardware type 1,
        // packet type 4 (sent by us), 6 address bytes padded to 8.
        header = {ethernet[12], ethernet[13], 0, 0, 0, 0, 0, 3, 0, 1, 4, 6};
        header.insert(header.end(), ethernet.begin() + 6, ethernet.begin() + 12);
        header.insert(header.end(), {0, 0});
        break;
    default:
        // A link type of a later row: a header of its size, zero but for
        // the EtherType where the row has one.
        const TLinkLayer* link = FindLinkLayer(linkType);
        if (!link)
            throw std::invalid_argument("no frames of link type " + std::to_string(linkType) + " here");
        header.assign(link->HeaderSize, 0);
        if (link->Protocol == TProtocolField::EtherType) {
            header.at(link->EtherTypeAt) = ethernet[12];
            header.at(link->EtherTypeAt + 1) = ethernet[13];
        }
    }
    header.insert(header.end(), packet.begin(), packet.end());
    return header;
}

// Bytes in front of the IPv4 header for a link type Relink makes.
inline size_t LinkHeaderSize(int linkType)
{
    switch (linkType) {
    case DLT_EN10MB:
        return 14;
    case DLT_LINUX_SLL:
        return 16;
    case DLT_LINUX_SLL2:
        return 20;
    case DLT_RAW:
    case DLT_IPV4:
        return 0;
    default:
        return FindLinkLayer(linkType)->HeaderSize;
    }
}

// Hands the first capLen bytes of frame to the handler from a heap block of
// exactly capLen bytes.
inline bool Feed(TVarno& varno, const std::vector<std::uint8_t>& frame, size_t capLen)
{
    capLen = std::min(capLen, frame.size());
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[capLen]);
    if (capLen)
        std::memcpy(block.get(), frame.data(), capLen);
    pcap_pkthdr header{};
    header.caplen = std::uint32_t(capLen);
    header.len = std::uint32_t(frame.size());
    return varno.HandleFrame(&header, block.get());
}

inline bool Feed(TVarno& varno, const std::vector<std::uint8_t>& frame) { return Feed(varno, frame, frame.size()); }

inline bool Feed(TVarno& varno, const Packet& p) { return Feed(varno, Build(p)); }

} // namespace testframes
