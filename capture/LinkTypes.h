// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The link layers that are counted, one row each: what can be captured and
// replayed, what a refusal lists, and how the decoder (capture/FrameDecoder.h)
// finds the network layer behind each. Beside them, the hardware types whose
// adapters libpcap captures with a link layer of its own, for the
// configuration dialog, which may not open an adapter to ask.
//
// A new link type is a row at the end of LinkLayers (the fuzzer's seeds name
// a row by its place), a real capture of it in tests/data/pcaps with its line
// in tests/component/CaptureFilesTest.cpp, and a fuzzer seed from that
// capture (fuzz/make_seeds.py).

#include <pcap/pcap.h>

#include <net/if_arp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where a link layer tells which network protocol its frame carries.
enum class TProtocolField : std::uint8_t {
    EtherType,  // a big-endian EtherType at EtherTypeAt in the link header
    IPVersion,  // nothing in front: the packet's own version nibble
};

struct TLinkLayer {
    int LinkType;              // libpcap's DLT_*, as pcap_datalink gives it for adapters and files alike
    const char* Name;          // libpcap's name of the link type (pcap_datalink_val_to_name)
    const char* Kind;          // what a refusal calls it; rows of one kind stay together
    std::uint32_t HeaderSize;  // bytes in front of the network layer
    TProtocolField Protocol;
    std::uint32_t EtherTypeAt;  // TProtocolField::EtherType only
};

inline constexpr TLinkLayer LinkLayers[] = {
    // Ethernet II: destination and source address, then the EtherType.
    {DLT_EN10MB, "EN10MB", "Ethernet", 14, TProtocolField::EtherType, 12},
    // tun, WireGuard, IP-in-IP and SIT tunnels: the frame is the IP packet.
    {DLT_RAW, "RAW", "raw IP", 0, TProtocolField::IPVersion, 0},
    {DLT_IPV4, "IPV4", "raw IP", 0, TProtocolField::IPVersion, 0},
    // Linux cooked v1 (the "any" device, PPP): packet type, ARPHRD type,
    // address length, 8 address bytes, then the EtherType.
    {DLT_LINUX_SLL, "LINUX_SLL", "Linux cooked", 16, TProtocolField::EtherType, 14},
    // Linux cooked v2: the EtherType first, then reserved bytes, interface
    // index, ARPHRD type, packet type, address length and 8 address bytes.
    {DLT_LINUX_SLL2, "LINUX_SLL2", "Linux cooked", 20, TProtocolField::EtherType, 0},
};

inline constexpr std::size_t LinkLayerCount = sizeof LinkLayers / sizeof LinkLayers[0];

// The network layers that are read, by their EtherType.
enum class TNetworkProtocol : std::uint16_t {
    None = 0,
    IPv4 = 0x0800,
};

// The row of a link type; null for one that is not counted.
constexpr const TLinkLayer* FindLinkLayer(int LinkType)
{
    for (const TLinkLayer& link : LinkLayers)
        if (link.LinkType == LinkType)
            return &link;
    return nullptr;
}

constexpr bool CountableLinkType(int LinkType) { return FindLinkLayer(LinkType) != nullptr; }

// The network layer behind the link header, as the row finds it; None for
// an EtherType or a packet version that is not read. The frame holds at
// least the link header and the first byte behind it.
[[gnu::always_inline]] constexpr TNetworkProtocol NetworkProtocol(const TLinkLayer& Link, const std::uint8_t* Frame)
{
    if (Link.Protocol == TProtocolField::EtherType) {
        const auto etherType = std::uint16_t(Frame[Link.EtherTypeAt] << 8 | Frame[Link.EtherTypeAt + 1]);
        return etherType == std::uint16_t(TNetworkProtocol::IPv4) ? TNetworkProtocol::IPv4 : TNetworkProtocol::None;
    }
    return (Frame[Link.HeaderSize] >> 4) == 4 ? TNetworkProtocol::IPv4 : TNetworkProtocol::None;
}

// The counted link types for refusals, kind by kind: "Ethernet (EN10MB),
// raw IP (RAW, IPV4) and Linux cooked (LINUX_SLL, LINUX_SLL2)".
inline std::string CountableLinkTypesText()
{
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < LinkLayerCount; ++i) {
        const TLinkLayer& link = LinkLayers[i];
        if (i == 0 || std::string_view(LinkLayers[i - 1].Kind) != link.Kind)
            kinds.push_back(std::string(link.Kind) + " (" + link.Name);
        else
            kinds.back() += std::string(", ") + link.Name;
    }
    std::string text;
    for (std::size_t k = 0; k < kinds.size(); ++k)
        text += (k == 0 ? "" : k + 1 == kinds.size() ? " and " : ", ") + kinds[k] + ")";
    return text;
}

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

// Hardware types (ARPHRD_*) that libpcap on Linux captures with a link type
// of their own: Wi-Fi monitors, CAN, netlink monitors, FDDI and the like.
// Ethernet and loopback it captures as Ethernet, the tunnels without a link
// header as raw IP, and every other type, PPP included, as Linux cooked.
struct THardwareLinkType {
    int HardwareType;
    int LinkType;
};

inline constexpr THardwareLinkType HardwareLinkTypes[] = {
    {ARPHRD_EETHER, DLT_EN3MB},
    {ARPHRD_AX25, DLT_AX25_KISS},
    {ARPHRD_PRONET, DLT_PRONET},
    {ARPHRD_CHAOS, DLT_CHAOS},
    {ARPHRD_CAN, DLT_CAN_SOCKETCAN},
    {ARPHRD_IEEE802, DLT_IEEE802},
    {ARPHRD_IEEE802_TR, DLT_IEEE802},
    {ARPHRD_ARCNET, DLT_ARCNET_LINUX},
    {ARPHRD_FDDI, DLT_FDDI},
    {ARPHRD_IEEE80211, DLT_IEEE802_11},
    {ARPHRD_IEEE80211_PRISM, DLT_PRISM_HEADER},
    {ARPHRD_IEEE80211_RADIOTAP, DLT_IEEE802_11_RADIO},
    {ARPHRD_CISCO, DLT_C_HDLC},
    {ARPHRD_FRAD, DLT_FRELAY},
    {ARPHRD_LOCALTLK, DLT_LTALK},
    {18, DLT_IP_OVER_FC},  // IP over Fibre Channel (RFC 4338)
    {ARPHRD_FCPP, DLT_FC_2},
    {ARPHRD_FCAL, DLT_FC_2},
    {ARPHRD_FCPL, DLT_FC_2},
    {ARPHRD_FCFABRIC, DLT_FC_2},
    {ARPHRD_IRDA, DLT_LINUX_IRDA},
    {ARPHRD_IEEE802154, DLT_IEEE802_15_4_NOFCS},
    {824, DLT_NETLINK},      // netlink monitor
    {826, DLT_VSOCK},        // vsock monitor
    {8445, DLT_LINUX_LAPD},  // LAPD, as libpcap numbers it
};

// Whether libpcap captures an adapter of this hardware type with a link type
// that is counted.
constexpr bool CountableHardwareType(int HardwareType)
{
    for (const THardwareLinkType& h : HardwareLinkTypes)
        if (h.HardwareType == HardwareType)
            return CountableLinkType(h.LinkType);
    return true;
}
