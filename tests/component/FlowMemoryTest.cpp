// SPDX-License-Identifier: GPL-3.0-or-later
// The packet handler remembers, per flow, the match, the hosts, the route and
// where the port pair's items lie, and uses each only while it still holds.
// Here packets from a small set of flows (most packets meet a flow it knows)
// and from random flows (which push known flows out) run through the handler,
// mixed with everything that can make a remembered part stale: ageing,
// which also removes idle hosts and, past a small bound, the longest idle
// ones with their routes; route removal (also by a handler, right after the
// route was made), a route
// aged by its user, other range lists, other rules in the same places, and
// ListFirstRangeMatchOnly switched. Each update event must name the ranges
// that each rule's own Matches names, and the hosts and routes must be the
// ones a second component builds from the same updates through RecordTraffic,
// which looks everything up every time. Frames go one by one, or in batches
// (with frames that do not count among them), where the component looks
// ahead at what the next frames need: at their flows, or, as with many
// hosts, at everything in groups.

#include "TestFrames.h"
#include "TestSupport.h"

#include "component/FastPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <sstream>

namespace {

using namespace testframes;
using namespace testsupport;

std::string Dotted(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
           std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
}

// Every node and route with every slot, item by item.
std::string Picture(const TVarno& varno)
{
    std::ostringstream out;
    for (const auto& node : varno.NodeList())
        out << "node " << node->IPAddress() << " stamp " << node->Stamp() << " changed " << node->Changed()
            << " links " << node->LinkRoutes().size() << "\n";
    const auto list = [&out](const char* name, const TTrafficPortList& items) {
        out << "  " << name << " " << items.Summary().PacketAmount << "/" << items.Summary().DataAmount << ":";
        for (const TTrafficItem& item : items.Items())
            out << " " << item.SourcePort << ">" << item.DestPort << "=" << item.PacketAmount << "/"
                << item.DataAmount;
        out << "\n";
    };
    for (const auto& route : varno.RouteList()) {
        out << "route " << route->SourceNode()->IPAddress() << " - " << route->DestNode()->IPAddress()
            << " changed " << route->Changed() << "\n";
        for (int i = 0; i < TLinkRoute::SlotCount; ++i)
            list("slot", route->Slot(i));
        list("total", route->Total());
    }
    return out.str();
}

// The numbers of the rules whose own Matches accepts the packet.
std::string Expected(const TVarno& varno, const Packet& p)
{
    std::string text;
    for (std::size_t i = 0; i < varno.AllowRanges.size(); ++i) {
        if (!varno.AllowRanges[i]->Matches(p.Source, p.Dest, p.SourcePort, p.DestPort))
            continue;
        text += (text.empty() ? "" : ",") + std::to_string(i + 1);
        if (varno.ListFirstRangeMatchOnly)
            break;
    }
    return text;
}

// Rule lists the packets below fall into in different ways.
std::vector<std::unique_ptr<TAllowRange>> RuleList(int which)
{
    std::vector<std::unique_ptr<TAllowRange>> rules;
    switch (which % 4) {
    case 0:
        rules.push_back(Rule("10.0.0.1-10.0.0.3", "*ANY*", "*ANY*", "*ANY*"));
        rules.push_back(Rule("*ANY*", "*ANY*", "*ANY*", "80,443"));
        rules.push_back(AnyRule());
        break;
    case 1:
        rules.push_back(Rule("*ANY*", "10.0.0.2,10.0.0.4", "1000-40001", "*ANY*"));
        rules.push_back(Rule("10.0.0.*", "10.0.0.*", "*ANY*", "*ANY*"));
        break;
    case 2:
        // Overlapping port bands: hundreds of different sets of matching
        // ranges, more than the handler keeps texts for.
        for (int i = 0; i < 60; ++i) {
            const int low = (i % 30) * 2185;
            const std::string band = std::to_string(low) + "-" + std::to_string(std::min(low + 2400, 65535));
            rules.push_back(i < 30 ? Rule("*ANY*", "*ANY*", "*ANY*", band) : Rule("*ANY*", "*ANY*", band, "*ANY*"));
        }
        break;
    default:
        rules.push_back(Rule("*ANY*", "*ANY*", "53", "*ANY*"));
        rules.push_back(Rule("*ANY*", "*ANY*", "*ANY*", "53"));
        rules.push_back(Rule("10.0.0.4", "*ANY*", "*ANY*", "*ANY*"));
        rules.push_back(AnyRule());
        break;
    }
    return rules;
}

// Frames waiting to be handed over in one batch, each from a heap block of
// exactly its captured length; some do not count (ARP, cut short).
class TBatch {
public:
    void Add(const std::vector<std::uint8_t>& frame, std::size_t capLen, bool counts)
    {
        counting_ += counts ? 1 : 0;
        capLen = std::min(capLen, frame.size());
        blocks_.emplace_back(new std::uint8_t[std::max<std::size_t>(capLen, 1)]);
        std::copy_n(frame.begin(), capLen, blocks_.back().get());
        pcap_pkthdr header{};
        header.caplen = std::uint32_t(capLen);
        header.len = std::uint32_t(frame.size());
        headers_.push_back(header);
    }
    std::size_t Size() const { return headers_.size(); }
    // The frames that count.
    std::size_t Counting() const { return counting_; }
    // Hands the frames over in one batch and empties it; returns how many
    // the component counted.
    std::size_t HandTo(TVarno& varno)
    {
        std::vector<const pcap_pkthdr*> headerOf;
        std::vector<const std::uint8_t*> bytesOf;
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            headerOf.push_back(&headers_[i]);
            bytesOf.push_back(blocks_[i].get());
        }
        const std::size_t counted = varno.HandleFrames(headerOf.data(), bytesOf.data(), headerOf.size());
        Clear();
        return counted;
    }
    // The same, one frame at a time.
    std::size_t FeedTo(TVarno& varno)
    {
        std::size_t counted = 0;
        for (std::size_t i = 0; i < headers_.size(); ++i)
            counted += varno.HandleFrame(&headers_[i], blocks_[i].get()) ? 1 : 0;
        Clear();
        return counted;
    }

private:
    void Clear()
    {
        blocks_.clear();
        headers_.clear();
        counting_ = 0;
    }
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::vector<pcap_pkthdr> headers_;
    std::size_t counting_ = 0;
};

enum class THandOver { OneByOne, Batches, PreparedBatches };

std::string HandOverName(THandOver how)
{
    switch (how) {
    case THandOver::OneByOne:
        return "OneByOne";
    case THandOver::Batches:
        return "Batches";
    default:
        return "PreparedBatches";
    }
}

// Deletion handlers make the ageing announce each route and node it removes;
// without them it removes them in bulk.
class FlowMemory : public ::testing::TestWithParam<std::tuple<THandOver, bool>> {
protected:
    void SetUp() override
    {
        if (std::get<0>(GetParam()) == THandOver::PreparedBatches)
            TFastPath::PrepareFromHosts = 0;
    }
    void TearDown() override { TFastPath::PrepareFromHosts = preparedFrom_; }

private:
    const std::size_t preparedFrom_ = TFastPath::PrepareFromHosts;
};

INSTANTIATE_TEST_SUITE_P(, FlowMemory,
                         ::testing::Combine(::testing::Values(THandOver::OneByOne, THandOver::Batches,
                                                              THandOver::PreparedBatches),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return HandOverName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "WithDeletionHandlers" : "");
                         });

TEST_P(FlowMemory, EveryUpdateAndThePictureAsWithoutIt)
{
    const bool batched = std::get<0>(GetParam()) != THandOver::OneByOne;
    const bool handlers = std::get<1>(GetParam());
    std::vector<std::string> deletions[2];  // what each component announced
    ScratchDir scratch;
    TVarno packets;   // handed frames
    TVarno recorded;  // handed the same updates through RecordTraffic
    for (TVarno* varno : {&packets, &recorded}) {
        // Shorter than a route's window, and a bound that random flows pass.
        varno->NodeLifeTime = 4;
        varno->MaximumNodes = 48;
        if (handlers) {
            std::vector<std::string>& log = deletions[varno == &packets ? 0 : 1];
            varno->OnBeforeDeleteTerminatingNode = [&log](TObject*, TTerminatingNode* node) {
                log.push_back(node->IPAddress());
            };
            varno->OnBeforeDeleteLinkRoute = [&log](TObject*, TLinkRoute* route) {
                log.push_back(route->SourceNode()->IPAddress() + " - " + route->DestNode()->IPAddress());
            };
        }
        varno->LoadAndSaveIPNames = false;
        varno->NodeNamesFile = scratch.File("Nodes.ini");
        // Some routes are removed by a handler as soon as they are made,
        // the same ones in both.
        varno->OnAfterAddLinkRoute = [varno](TObject*, TLinkRoute* route) {
            const std::string key = route->SourceNode()->IPAddress() + route->DestNode()->IPAddress();
            if (std::hash<std::string>{}(key) % 11 == 0)
                varno->DeleteLinkRoute(route);
        };
    }
    packets.AllowRanges = RuleList(0);

    std::mt19937 random(20261211);
    const auto below = [&random](std::uint32_t n) { return std::uint32_t(random() % n); };
    const std::uint32_t hosts[] = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004, 0xC0A80101};
    const std::uint16_t ports[] = {53, 80, 443, 1000, 5000, 12000, 25000, 40000, 40001, 60000};

    // The packets handed over that are to raise an update, in order, with
    // the ranges each is to name.
    std::vector<std::pair<Packet, std::string>> pending;
    std::size_t next = 0;
    TBatch batch;
    int updates = 0;
    int expectedUpdates = 0;
    std::string failure;
    const auto update = [&](TObject*, const std::string& sourceIP, const std::string& destIP, int packetAmount,
                            int dataAmount, int sourcePort, int destPort, const std::string& matched) {
        ++updates;
        if (next >= pending.size()) {
            failure = "update " + sourceIP + " > " + destIP + " for no packet";
            return;
        }
        const auto& [sent, expected] = pending[next++];
        if (sourceIP != Dotted(sent.Source) || destIP != Dotted(sent.Dest) || packetAmount != 1 ||
            sourcePort != sent.SourcePort || destPort != sent.DestPort || matched != expected)
            failure = "update " + sourceIP + ":" + std::to_string(sourcePort) + " > " + destIP + ":" +
                      std::to_string(destPort) + " ranges \"" + matched + "\", expected \"" + expected + "\"";
        recorded.RecordTraffic(nullptr, sourceIP, destIP, packetAmount, dataAmount, sourcePort, destPort);
    };
    packets.OnTCPNetworkTrafficUpdate = update;
    packets.OnUDPNetworkTrafficUpdate = update;

    // Hands the batch over: before anything else changes the component.
    const auto flush = [&] {
        if (batch.Size() == 0)
            return;
        const std::size_t counting = batch.Counting();
        const std::size_t counted = batched ? batch.HandTo(packets) : batch.FeedTo(packets);
        if (counted != counting)
            failure = "a batch counted " + std::to_string(counted) + " of " + std::to_string(counting) + " frames";
        else if (next != pending.size())
            failure = "a batch raised " + std::to_string(next) + " of " + std::to_string(pending.size()) + " updates";
        pending.clear();
        next = 0;
    };

    int lists = 0;
    std::set<std::uint32_t> hostsSeen;
    for (int step = 0; step < 60000 && failure.empty(); ++step) {
        const std::uint32_t what = below(1000);
        if (what >= 930 || !batched || batch.Size() > below(48))
            flush();
        if (what < 930) {
            Packet p;
            p.Protocol = below(2) ? kTCP : kUDP;
            if (what < 780) {
                p.Source = hosts[below(5)];
                p.Dest = hosts[below(5)];
                p.SourcePort = ports[below(10)];
                p.DestPort = ports[below(10)];
            } else {
                // A flow never seen, which may push a known one out.
                p.Source = 0x0A000000 | below(4096);
                p.Dest = std::uint32_t(random());
                p.SourcePort = std::uint16_t(random());
                p.DestPort = std::uint16_t(random());
            }
            p.PayloadLength = int(below(40));
            const std::string expected = Expected(packets, p);
            if (!expected.empty()) {
                ++expectedUpdates;
                hostsSeen.insert(p.Source);
                hostsSeen.insert(p.Dest);
                pending.emplace_back(p, expected);
            }
            std::vector<std::uint8_t> frame = Build(p);
            batch.Add(frame, frame.size(), true);
            // Frames that do not count, as a capture delivers them too.
            if (below(8) == 0) {
                frame[12] = 0x08, frame[13] = 0x06;  // ARP
                batch.Add(frame, frame.size(), false);
            } else if (below(8) == 0) {
                batch.Add(frame, below(38), false);
            }
            if (!batched)
                flush();
        } else if (what < 950) {
            packets.AgeLinkRoutes();
            recorded.AgeLinkRoutes();
        } else if (what < 960) {
            if (!packets.RouteList().empty()) {
                const std::size_t at = below(std::uint32_t(packets.RouteList().size()));
                packets.DeleteLinkRoute(packets.RouteList()[at].get());
                recorded.DeleteLinkRoute(recorded.RouteList()[at].get());
            }
        } else if (what < 970) {
            // The route's user closes a period of its own.
            if (!packets.RouteList().empty()) {
                const std::size_t at = below(std::uint32_t(packets.RouteList().size()));
                packets.RouteList()[at]->Age();
                recorded.RouteList()[at]->Age();
            }
        } else if (what < 980) {
            packets.AllowRanges = RuleList(++lists);
        } else if (what < 990) {
            // The same rule text in the same place, as a new rule.
            const std::size_t at = below(std::uint32_t(packets.AllowRanges.size()));
            const TAllowRange& old = *packets.AllowRanges[at];
            packets.AllowRanges[at] = std::make_unique<TAllowRange>(old.DisplayName, old.SourceIPs, old.DestIPs,
                                                                    old.SourcePorts, old.DestPorts, "");
        } else {
            packets.ListFirstRangeMatchOnly = !packets.ListFirstRangeMatchOnly;
        }
        if (step % 250 == 0) {
            ASSERT_EQ(Picture(packets), Picture(recorded)) << "after step " << step;
            ASSERT_EQ(deletions[0], deletions[1]) << "after step " << step;
        }
    }
    flush();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(updates, expectedUpdates);
    EXPECT_EQ(Picture(packets), Picture(recorded));
    // The run went through the cases it is about.
    EXPECT_GT(packets.RouteList().size(), 5u);
    EXPECT_GT(lists, 10);
    EXPECT_LT(packets.NodeList().size(), hostsSeen.size() / 10) << "hosts come and go";
    if (handlers) {
        EXPECT_GT(deletions[0].size(), hostsSeen.size() / 2);
    }
}

} // namespace
