// SPDX-License-Identifier: GPL-3.0-or-later
// The link-type rows against libpcap, whose numbers adapters and capture
// files carry and whose names the refusals quote: a row added with a wrong
// number, name or layout fails here before any capture reaches it.

#include "capture/LinkTypes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(LinkLayers, EachRowIsALinkTypeOfLibpcapOnceWithItsFieldsInItsHeader)
{
    std::set<std::string> kinds;
    std::string previousKind;
    for (const TLinkLayer& link : LinkLayers) {
        SCOPED_TRACE(link.Name);
        const char* name = pcap_datalink_val_to_name(link.LinkType);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, link.Name);
        EXPECT_EQ(pcap_datalink_name_to_val(link.Name), link.LinkType);
        EXPECT_EQ(FindLinkLayer(link.LinkType), &link) << "a link type in two rows";
        // A refusal names each kind once, its rows together.
        if (link.Kind != previousKind) {
            EXPECT_TRUE(kinds.insert(link.Kind).second) << link.Kind << " rows apart";
        }
        previousKind = link.Kind;
        if (link.Protocol == TProtocolField::EtherType) {
            EXPECT_LE(link.EtherTypeAt + 2, link.HeaderSize);
        }
    }
    EXPECT_FALSE(CountableLinkType(DLT_PPP));
    EXPECT_FALSE(CountableLinkType(-1));
}

// The dialog's hardware types: each once (a second row would never be
// read), none counted but through a row of its link type, and the types
// that libpcap captures as Ethernet, raw IP or Linux cooked all counted.
TEST(LinkLayers, HardwareTypesFollowTheirLinkTypes)
{
    std::set<int> hardware;
    for (const THardwareLinkType& h : HardwareLinkTypes) {
        SCOPED_TRACE(h.HardwareType);
        EXPECT_TRUE(hardware.insert(h.HardwareType).second);
        EXPECT_EQ(CountableHardwareType(h.HardwareType), CountableLinkType(h.LinkType));
    }
    for (const int type : {ARPHRD_ETHER, ARPHRD_LOOPBACK, ARPHRD_NONE, ARPHRD_TUNNEL, ARPHRD_SIT, ARPHRD_PPP, 0xFFF0})
        EXPECT_TRUE(CountableHardwareType(type)) << type;
    EXPECT_FALSE(CountableHardwareType(ARPHRD_IEEE80211_RADIOTAP));
}

// What a refusal lists: every row, kind by kind, in the rows' order.
TEST(LinkLayers, RefusalsListEveryRowByKind)
{
    EXPECT_EQ(CountableLinkTypesText(),
              "Ethernet (EN10MB), raw IP (RAW, IPV4) and Linux cooked (LINUX_SLL, LINUX_SLL2)");
}

} // namespace
