// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TVarno turns captured frames into traffic events. It owns a live
// capture, matches every IPv4 TCP or UDP packet against the allow ranges,
// raises the update (or data) events for packets that match, keeps the hosts
// and host pairs of matched traffic, and holds the name-query state.
//
// Everything runs on the main thread: the capture hands each frame over and
// waits while SnoopCapture runs.

#include "capture/Snoop.h"
#include "platform/SysUtils.h"
#include "ranges/AllowRange.h"
#include "ranges/AllowRangeList.h"
#include "topography/NetworkTopographyClasses.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TVarnoState;

using TOnTrafficUpdate =
    std::function<void(TObject* Sender, const std::string& SourceIP, const std::string& DestIP, int PacketAmount,
                       int DataAmount, int SourcePort, int DestPort, const std::string& MatchedRanges)>;
using TOnTrafficData =
    std::function<void(TObject* Sender, const std::string& SourceIP, const std::string& DestIP, int PacketAmount,
                       int DataAmount, int SourcePort, int DestPort, const std::uint8_t* Data_, int DataLen_)>;
using TOnAfterAddTerminatingNode = std::function<void(TObject* Sender, TTerminatingNode* TerminatingNode)>;
using TOnAfterAddLinkRoute = std::function<void(TObject* Sender, TLinkRoute* LinkRoute)>;
using TOnBeforeDeleteTerminatingNode = std::function<void(TObject* Sender, TTerminatingNode* TerminatingNode)>;
using TOnBeforeDeleteLinkRoute = std::function<void(TObject* Sender, TLinkRoute* LinkRoute)>;

class TVarno : public TObject {
public:
    TVarno();
    ~TVarno() override;

    TVarno(const TVarno&) = delete;
    TVarno& operator=(const TVarno&) = delete;

    // --- Settings and events (plain stored values) ---

    // The capture's adapter descriptions, in the capture library's order.
    const std::vector<std::string>& AdapterDescriptions() const;
    // The device names, parallel to AdapterDescriptions.
    const std::vector<std::string>& AdapterNames() const;

    // Position in AdapterDescriptions to capture on at the next Start; -1: none.
    int AdapterIndex = 0;

    TOnTrafficUpdate OnTCPNetworkTrafficUpdate;
    TOnTrafficUpdate OnUDPNetworkTrafficUpdate;
    TOnTrafficData OnTCPNetworkTrafficData;
    TOnTrafficData OnUDPNetworkTrafficData;
    TOnAfterAddTerminatingNode OnAfterAddTerminatingNode;
    TOnAfterAddLinkRoute OnAfterAddLinkRoute;
    // Raised by AgeLinkRoutes just before it removes an idle node (see
    // NodeLifeTime and MaximumNodes); the node is still listed and intact.
    TOnBeforeDeleteTerminatingNode OnBeforeDeleteTerminatingNode;
    TOnBeforeDeleteLinkRoute OnBeforeDeleteLinkRoute;

    // While an update event's handler runs: the numbers of its
    // MatchedRanges text, read by the component already, so that the handler
    // need not read the text. Null for any other text (a copy included).
    const std::vector<int>* MatchedRangeNumbers(const std::string& MatchedRanges) const;

    // Bound on concurrently running name queries; read when queries start.
    int MaximumNameQueryThreads = 2;

    // The enabled state of tNameQueryTimer.
    bool NameResolution() const;
    void SetNameResolution(bool Value);

    // Whether node names are read from and written to NodeNamesFile.
    bool LoadAndSaveIPNames = true;
    // Stored only: kept because the component's published interface names
    // it, and the tray sets it; no behaviour depends on it.
    int ListenMethod = 0;
    // Ticks of AgeLinkRoutes after which a node that no packet touched and
    // that no route joins is removed; 0 or less: nodes never expire.
    int NodeLifeTime = 10;
    // Most nodes kept once a pass of AgeLinkRoutes ends: beyond it the
    // longest idle nodes go first, those without routes before those with
    // (whose routes go with them). Ordinary use stays far below it; a flood
    // of made-up source addresses meets it. 0 or less: no bound.
    int MaximumNodes = 65536;
    // True: a packet is reported with its first matching range only.
    bool ListFirstRangeMatchOnly = true;

    // "Nodes.ini" where the settings are (ProgramFiles: beside the
    // executable in a build tree) unless set otherwise. A new host
    // reads it as it is when the host appears; the new hosts of frames that
    // a capture delivered in one batch read it as it was for the first of
    // them, or as this component last saved it.
    std::string NodeNamesFile;

    // Rule i is range number i+1. The owner refills it before each Start.
    TAllowRangeList AllowRanges;

    // --- Capture ---

    // Opens the chosen adapter and the dump file. Raises Exception "You must
    // choose an adapter index" for AdapterIndex -1, and "Start error\r\n..."
    // when the dump file cannot be created (the capture stays open). A capture
    // that does not open is no exception: Capturing() stays false and
    // CaptureLastError() says why.
    void Start();
    // Closes the capture and deletes the dump file.
    void Stop();

    bool Capturing() const;
    const std::string& CaptureLastError() const;
    // libpcap's reason when the capture last ended by itself (the capture
    // component's ReaderEndReason).
    const std::string& CaptureEndReason() const;
    // libpcap's figures of the open capture (TCustomSnoop::Stats); false,
    // Result untouched, when no capture is open.
    bool CaptureStats(TSnoopStats& Result) const;
    // Empty until the first Start that opened a capture.
    const std::string& DumpFileName() const;
    // Where Start puts its dump file: "temp.$$$" in the user's private runtime
    // directory. Raises Exception when that directory is unusable.
    static std::string DumpFilePath();

    // The link type (DLT_*) of the frames that HandleFrame and HandleFrames are
    // given: Start sets the adapter's; whoever hands over the frames of a
    // capture file sets the file's.
    int LinkType = DLT_EN10MB;

    // The capture's OnCapture handler. A capture component as Sender lets
    // the new hosts of one of its delivery batches share one look at
    // NodeNamesFile.
    void SnoopCapture(TObject* Sender, PPCAP_PKTHDR PacketHeader, PETHERNET_HDR EthernetHeader);
    // The capture's OnCaptureAhead handler: the frames it will deliver next.
    void SnoopCaptureAhead(TObject* Sender, const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                           std::size_t Count);
    // Handles one frame of Header->caplen bytes, as a live capture would; used
    // for capture files as well. Returns true when the frame was an IPv4 TCP
    // or UDP packet long enough to carry both ports.
    bool HandleFrame(const pcap_pkthdr* Header, const std::uint8_t* Frame);
    // Handles Count frames in this order, as HandleFrame one by one would;
    // what their handling reads is asked of memory ahead, so that the
    // frames' waits for it overlap. Returns how many HandleFrame would have
    // returned true for.
    std::size_t HandleFrames(const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames,
                             std::size_t Count);

    // --- Hosts and host pairs ---

    // Nodes in order of first sighting; AgeLinkRoutes removes idle ones.
    const std::vector<std::unique_ptr<TTerminatingNode>>& NodeList() const;
    // Routes in order of creation.
    const std::vector<std::unique_ptr<TLinkRoute>>& RouteList() const;
    int CurrentStamp() const;

    void RecordTraffic(TObject* Sender, const std::string& SourceIP, const std::string& DestIP, int PacketAmount,
                       int DataAmount, int SourcePort, int DestPort);
    // Advances CurrentStamp, closes the current period of every route and
    // removes the routes whose window has become empty, raising
    // OnBeforeDeleteLinkRoute for each; then removes the nodes that expired
    // or exceed MaximumNodes (see there), raising OnBeforeDeleteTerminatingNode
    // for each, after saving its names when it has any and LoadAndSaveIPNames
    // is on. Nodes stay while a packet's handlers or RecordTraffic run: the
    // next pass takes them.
    void AgeLinkRoutes();

    // Position in NodeList of the node with exactly this address, or -1.
    int FindTerminatingNode(std::string_view Address) const;
    TTerminatingNode* AddTerminatingNode(const std::string& Address);
    // Position in RouteList of the route joining the two nodes in either
    // direction, or -1.
    int FindLinkRoute(const TTerminatingNode* X, const TTerminatingNode* Y) const;
    TLinkRoute* AddLinkRoute(TTerminatingNode* First, TTerminatingNode* Second);
    // Raises OnBeforeDeleteLinkRoute, unlists the route and destroys it.
    void DeleteLinkRoute(TLinkRoute* Route);

    // Fill the node's empty names from its section of NodeNamesFile / write
    // its four names there (Exception "Unable to write to ..." on failure).
    void LoadNodeNames(TTerminatingNode* Node) const;
    void SaveNodeNames(const TTerminatingNode* Node) const;

    // --- Name queries ---

    // Addresses waiting for a name query, taken from the front. While
    // NameResolution is on, AddTerminatingNode queues each new node that has
    // neither an IPName nor a UNCName once; anyone may add more. When
    // AgeLinkRoutes removes the last node of an address, the address leaves
    // the queue.
    std::deque<std::string> NameQueryQueue;
    // Query threads started whose end has not yet been handled.
    int RunningNameQueries() const;

    // The name query timer's handler: starts threads for queued addresses,
    // in queue order, while fewer than MaximumNameQueryThreads run. The timer
    // is off during the pass and on again afterwards, also when starting a
    // thread raised; the address of that thread then stays first in the queue.
    void tNameQueryTimer_Timer(TObject* Sender);
    // Each query thread's end, on the main thread.
    void NameQueryThreadTerminate(TObject* Sender);
    // Each query thread's answers, on the main thread: fills the empty names
    // of the node with that address and, with LoadAndSaveIPNames, saves them.
    // Answers for an address without a node are dropped.
    void NameQueryThreadSuccess(TObject* Sender, const std::string& IPAddress, const std::string& IPName,
                                const std::string& UNCName, const std::string& MacAddress);

private:
    // The lists, the capture, the name-query state and what exists only for
    // speed: component/VarnoState.h, which only component/ includes.
    std::unique_ptr<TVarnoState> F;
};
