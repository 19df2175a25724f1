// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TVarno's own state, kept out of its public header: only component/
// includes this. Each group belongs to one file of the component:
// VarnoComponent.cpp (capture), Classification.cpp (the packet handler),
// Bookkeeping.cpp and Ageing.cpp (hosts and host pairs), NodeNames.cpp
// (Nodes.ini), NameQueryScheduling.cpp (name queries). What exists only
// for speed is behind Fast (FastPath.h).

#include "component/FastPath.h"
#include "component/VarnoComponent.h"

#include "capture/SnoopMemory.h"
#include "namequery/NameQueryThreadClass.h"
#include "platform/IniFiles.h"
#include "platform/Timer.h"

#include <pcap/pcap.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TVarnoState {
    // --- Capture
    std::unique_ptr<TSnoop> CaptureComponent;
    std::unique_ptr<TSnoopMemory> CaptureMemory;
    std::unique_ptr<TSnoopDump> CaptureDump;
    std::string DumpFileName;
    // Set while the destructor runs: a frame the capture still delivers while
    // it closes is dropped, so no event reaches a half-destroyed owner.
    bool Destroying = false;

    // --- Packet handler
    // Event handlers running: a frame handled from inside one must leave the
    // texts that the outer handler still reads alone, and nodes stay.
    int HandlersRunning = 0;
    // While SnoopCapture runs: the component that delivers the frame.
    TObject* CaptureSender = nullptr;
    // The ranges of an outer frame when the table cannot answer: kept, so
    // that a frame costs no allocation for them.
    TMatchedRanges OuterRanges;
    // While an update event runs: the ranges it was raised with.
    const TMatchedRanges* RaisedRanges = nullptr;

    // --- Hosts and host pairs
    std::vector<std::unique_ptr<TTerminatingNode>> NodeList;
    std::vector<std::unique_ptr<TLinkRoute>> RouteList;
    int CurrentStamp = 0;
    // RecordTraffic running: its nodes must stay.
    int Recording = 0;
    bool Expiring = false;
    TFastPath Fast;

    // --- Nodes.ini
    // What identifies a file's present content: a regular file's device,
    // inode, size and times. Anything else (nothing there, a folder, a FIFO)
    // has no names to give and is only told apart from a regular file.
    struct TFileIdentity {
        bool Exists = false;
        std::uint64_t Device = 0, Inode = 0, Size = 0;
        std::int64_t ModifiedNs = 0, ChangedNs = 0;
        bool operator==(const TFileIdentity&) const = default;
        // Of what stat or fstat said; null: nothing there.
        static TFileIdentity Of(const struct stat* Status);
    };
    // NodeNamesFile as last read, and what identified it then: a node's names
    // come from here while the file stays the same one, unchanged.
    struct TNodeNamesCache {
        std::string FileName;
        TFileIdentity Identity;
        TIniSnapshot Names;
    };
    std::unique_ptr<TNodeNamesCache> NodeNames;
    // The delivery batch whose new hosts have looked at NodeNamesFile; 0
    // when the next new host has to look.
    std::uint64_t NodeNamesBatch = 0;

    // --- Name queries
    int RunningNameQueries = 0;
    std::unique_ptr<TTimer> tNameQueryTimer;
    // Shared with every query thread started here; cancelled first thing in
    // the destructor, so threads that outlive the component skip its handlers.
    std::shared_ptr<TNameQueryToken> NameQueryToken;
};

// Shared between the component's files.

// RecordTraffic for a decoded packet: the nodes are found by address without
// building their texts; returns them for the events. Flow: the frame's flow
// in the fast path's memory, or null.
void RecordPacket(TVarno& Self, TVarnoState& S, const TFrameFlow& Frame, int DataAmount, TFlow* Flow,
                  TTerminatingNode*& Source, TTerminatingNode*& Dest);
// Takes the route at Position out of the route list, the node lists and
// the indexes, and destroys it.
void DropLinkRoute(TVarnoState& S, std::vector<std::unique_ptr<TLinkRoute>>::iterator Position);
// Takes the routes out of every node's LinkRoutes.
void RemoveFromNodeLinkRoutes(TVarnoState& S, const std::vector<const TLinkRoute*>& Routes);
// NodeNamesFile as it is now (or, within one delivery batch, as it was for
// the batch's first new host).
const TIniSnapshot& CurrentNodeNames(const TVarno& Self, TVarnoState& S);
