// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the component tests share: an event recorder, rule shortcuts and a
// private scratch folder.

#include "component/VarnoComponent.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One record per callback; fields that its kind does not fill keep their defaults (empty strings,
// zeros, nullptr), so tests can compare whole events.
struct Event {
    std::string Kind;  // TCPUpdate, UDPUpdate, TCPData, UDPData, AddNode, AddRoute, DeleteRoute
    TObject* Sender = nullptr;
    std::string SourceIP, DestIP;
    int PacketAmount = 0, DataAmount = 0, SourcePort = 0, DestPort = 0;
    std::string MatchedRanges;
    std::vector<std::uint8_t> Data;  // the DataLen_ bytes at Data_
    // Keeps the length the handler was given even when it is zero or negative, in which case Data
    // stays empty.
    int DataLen = 0;
    const void* Object = nullptr;    // node or route
    // Route totals when the route event was raised.
    std::int64_t RoutePackets = 0, RouteBytes = 0;
};

// The handlers Attach installs capture this, so the recorder must stay at the same address and
// outlive every call the component makes through them.
struct Recorder {
    std::vector<Event> Events;

    // Update, node and route events always; data events when asked for.
    void Attach(TVarno& v, bool DataHandlers = false)
    {
        // Update and Data each return a lambda bound to this recorder and a kind string; only
        // string literals are passed, so the captured pointer stays valid.
        v.OnTCPNetworkTrafficUpdate = Update("TCPUpdate");
        v.OnUDPNetworkTrafficUpdate = Update("UDPUpdate");
        // Without DataHandlers the two data callbacks on v are left untouched, not cleared.
        if (DataHandlers) {
            v.OnTCPNetworkTrafficData = Data("TCPData");
            v.OnUDPNetworkTrafficData = Data("UDPData");
        }
        // A node event carries the node's address in SourceIP; DestIP stays empty.
        v.OnAfterAddTerminatingNode = [this](TObject* s, TTerminatingNode* n) {
            Event e = Make("AddNode", s);
            e.SourceIP = n->IPAddress();
            e.Object = n;
            Events.push_back(std::move(e));
        };
        v.OnAfterAddLinkRoute = [this](TObject* s, TLinkRoute* r) { Events.push_back(RouteEvent("AddRoute", s, r)); };
        // RouteEvent reads the totals while the handler runs, so a DeleteRoute record holds the
        // route's totals as they stood at that call.
        v.OnBeforeDeleteLinkRoute = [this](TObject* s, TLinkRoute* r) {
            Events.push_back(RouteEvent("DeleteRoute", s, r));
        };
    }

    // The kinds in arrival order, for checking a whole sequence at once.
    std::vector<std::string> Kinds() const
    {
        std::vector<std::string> k;
        for (const auto& e : Events)
            k.push_back(e.Kind);
        return k;
    }

    size_t Count(const std::string& kind) const
    {
        // Each match adds the bool as 0 or 1; an unknown kind counts 0.
        size_t n = 0;
        for (const auto& e : Events)
            n += e.Kind == kind;
        return n;
    }

    static Event Make(const char* kind, TObject* sender)
    {
        Event e;
        e.Kind = kind;
        e.Sender = sender;
        return e;
    }

private:
    // Fills the fields that update and data events share; each caller then adds what only its kind
    // has.
    static Event Traffic(const char* kind, TObject* s, const std::string& src, const std::string& dst, int packets,
                         int bytes, int sport, int dport)
    {
        Event e = Make(kind, s);
        e.SourceIP = src;
        e.DestIP = dst;
        e.PacketAmount = packets;
        e.DataAmount = bytes;
        e.SourcePort = sport;
        e.DestPort = dport;
        return e;
    }

    TOnTrafficUpdate Update(const char* kind)
    {
        return [this, kind](TObject* s, const std::string& src, const std::string& dst, int packets, int bytes,
                            int sport, int dport, const std::string& ranges) {
            // MatchedRanges is filled only for update events.
            Event e = Traffic(kind, s, src, dst, packets, bytes, sport, dport);
            e.MatchedRanges = ranges;
            Events.push_back(std::move(e));
        };
    }
    TOnTrafficData Data(const char* kind)
    {
        return [this, kind](TObject* s, const std::string& src, const std::string& dst, int packets, int bytes,
                            int sport, int dport, const std::uint8_t* data, int len) {
            Event e = Traffic(kind, s, src, dst, packets, bytes, sport, dport);
            e.DataLen = len;
            // Touch every byte handed over: AddressSanitizer checks the bounds.
            if (len > 0)
                e.Data.assign(data, data + len);
            Events.push_back(std::move(e));
        };
    }
    // Object keeps the route's address so that the AddRoute and DeleteRoute of one route can be
    // matched.
    static Event RouteEvent(const char* kind, TObject* s, TLinkRoute* r)
    {
        Event e = Make(kind, s);
        e.Object = r;
        e.SourceIP = r->SourceNode()->IPAddress();
        e.DestIP = r->DestNode()->IPAddress();
        e.RoutePackets = r->TotalPacketAmount();
        e.RouteBytes = r->TotalDataAmount();
        return e;
    }
};

inline std::unique_ptr<TAllowRange> Rule(const std::string& SourceIPs, const std::string& DestIPs,
                                         const std::string& SourcePorts, const std::string& DestPorts)
{
    // The rule's name is always "rule" and its last argument empty; the caller owns the result.
    return std::make_unique<TAllowRange>("rule", SourceIPs, DestIPs, SourcePorts, DestPorts, "");
}

// A rule with "*ANY*" in all four fields, built through Rule.
inline std::unique_ptr<TAllowRange> AnyRule() { return Rule("*ANY*", "*ANY*", "*ANY*", "*ANY*"); }

// A fresh folder under the temporary folder, removed with the object.
class ScratchDir : public TTempDir {
public:
    ScratchDir() : TTempDir("varno-component") {}
};

} // namespace testsupport
