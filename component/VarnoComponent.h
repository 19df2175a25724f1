#pragma once
// TVarno turns captured Ethernet frames into traffic events. It owns a live
// capture, matches every IPv4 TCP or UDP packet against the allow ranges,
// raises the update (or data) events for packets that match, keeps the hosts
// and host pairs of matched traffic, and holds the name-query state.
//
// Everything runs on the main thread: the capture hands each frame over and
// waits while SnoopCapture runs.

#include "capture/Snoop.h"
#include "capture/SnoopMemory.h"
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"
#include "platform/Timer.h"
#include "ranges/AllowRange.h"
#include "ranges/AllowRangeList.h"
#include "ranges/AllowRangeTable.h"
#include "topography/NetworkTopographyClasses.h"
#include "topography/ObjectPool.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TNameQueryToken;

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

    // Bound on concurrently running name queries; read when queries start.
    int MaximumNameQueryThreads = 2;

    // The enabled state of tNameQueryTimer.
    bool NameResolution() const;
    void SetNameResolution(bool Value);

    // Whether node names are read from and written to NodeNamesFile.
    bool LoadAndSaveIPNames = true;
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
    const std::string& DumpFileName() const { return FDumpFileName; }
    // Where Start puts its dump file: "temp.$$$" in the user's private runtime
    // directory. Raises Exception when that directory is unusable.
    static std::string DumpFilePath();

    // The link type (DLT_*) of the frames that HandleFrame and Prepare are
    // given: Start sets the adapter's; whoever hands over the frames of a
    // capture file sets the file's.
    int LinkType = DLT_EN10MB;

    // The capture's OnCapture handler. A capture component as Sender lets
    // the new hosts of one of its delivery batches share one look at
    // NodeNamesFile.
    void SnoopCapture(TObject* Sender, PPCAP_PKTHDR PacketHeader, PETHERNET_HDR EthernetHeader);
    // Handles one frame of Header->caplen bytes, as a live capture would; used
    // for capture files as well. Returns true when the frame was an IPv4 TCP
    // or UDP packet long enough to carry both ports.
    bool HandleFrame(const pcap_pkthdr* Header, const std::uint8_t* Frame);
    // Frames that HandleFrame will be given next, in that order: what their
    // handling reads is asked of memory for all of them at once, step by
    // step, so that the frames' waits for memory overlap instead of adding
    // up. Changes nothing and may be left out; at most PrepareMost frames
    // are looked at.
    void Prepare(const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames, std::size_t Count) const;
    static constexpr std::size_t PrepareMost = 32;
    // Whether Prepare pays: only once the hosts seen no longer fit the
    // processor's caches. Until then everything a frame needs is close at
    // hand, and keeping frames back for Prepare costs more than it saves.
    bool PrepareHelps() const { return FNodeList.size() >= PrepareHosts; }
    static constexpr std::size_t PrepareHosts = 32768;
    // A frame that HandleFrame will be given a few frames from now: asks
    // memory for the entries of its flow, which most frames miss in the
    // caches even while the hosts fit them. Changes nothing and may be left
    // out; Prepare already does it for the frames it is given.
    void PrepareFlow(const pcap_pkthdr* Header, const std::uint8_t* Frame) const;

    // --- Hosts and host pairs ---

    // Nodes in order of first sighting; AgeLinkRoutes removes idle ones.
    const std::vector<std::unique_ptr<TTerminatingNode>>& NodeList() const { return FNodeList; }
    // Routes in order of creation.
    const std::vector<std::unique_ptr<TLinkRoute>>& RouteList() const { return FRouteList; }
    int CurrentStamp() const { return FCurrentStamp; }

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
    // neither an IPName nor a UNCName once; anyone may add more.
    std::deque<std::string> NameQueryQueue;
    // Query threads started whose end has not yet been handled.
    int RunningNameQueries() const { return FRunningNameQueries; }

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
    // An unordered pair of nodes.
    struct TRouteKey {
        const TTerminatingNode* Low;
        const TTerminatingNode* High;
        bool operator==(const TRouteKey&) const = default;
    };
    struct TRouteKeyHash {
        std::size_t operator()(const TRouteKey& Key) const noexcept;
    };
    struct TTextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view Text) const noexcept { return std::hash<std::string_view>{}(Text); }
    };

    static TRouteKey RouteKey(const TTerminatingNode* X, const TTerminatingNode* Y);
    // The unordered pair of two addresses, the lower first: the key of a
    // route between two hosts that the address index holds. A packet
    // carries it, so its route can be asked of memory before its hosts are
    // looked up, or exist.
    static std::uint64_t AddressPairKey(std::uint32_t X, std::uint32_t Y)
    {
        return X < Y ? std::uint64_t(X) << 32 | Y : std::uint64_t(Y) << 32 | X;
    }
    // The nodes' address pair key when the address index holds both; false
    // when one is named by other text, is a second node of an address or is
    // not ours.
    bool AddressPairKeyOf(const TTerminatingNode* X, const TTerminatingNode* Y, std::uint64_t& Key) const;
    // Key: the nodes' address pair key, or null when they have none; the
    // route is then looked up or listed by its nodes.
    TLinkRoute* FindRoute(const TTerminatingNode* X, const TTerminatingNode* Y, const std::uint64_t* Key) const;
    TLinkRoute* ListRoute(TTerminatingNode* First, TTerminatingNode* Second, const std::uint64_t* Key);

    // AllowRanges answered all at once; follows AllowRanges by itself.
    TAllowRangeTable FRangeTable;
    // The texts of recent sets of matching ranges, by set: most packets
    // repeat a set seen shortly before.
    struct TMatchText {
        TAllowRangeTable::TWord Set[TAllowRangeTable::MaxWords] = {};
        std::string Text;
        std::uint32_t Version = 0;  // counts the times the entry was taken for another set
    };
    std::array<TMatchText, 256> FMatchTexts;
    // The entry of FMatchTexts for the table's answer (null: no range
    // matches). Only while the table answers and no handler runs.
    TMatchText* MatchedText(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort);
    // The table's answer as MaxWords words, reduced to the lowest rule under
    // ListFirstRangeMatchOnly; false when no rule matches.
    bool MatchedSet(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                    TAllowRangeTable::TWord* Set);

    // What was found for the recent packets of each flow (addresses and
    // ports): most packets belong to a flow seen a moment ago, and take one
    // look here instead of the range table, two host look-ups, a route
    // look-up and two port-pair searches. Each part is used only while it
    // still holds: the match while the table and ListFirstRangeMatchOnly are
    // the same and the text entry was not taken for another set; the hosts
    // until a node is removed, which empties the whole memory; the route while no route
    // was removed since; the port-pair positions while the items there still
    // carry the same ports.
    struct TFlow {
        TMatchText* Match = nullptr;
        std::uint64_t MatchEpoch = 0;  // 0: nothing known (a table's epoch is at least 2)
        std::uint32_t MatchVersion = 0;
        TTerminatingNode* Source = nullptr;  // null: not yet recorded
        TTerminatingNode* Dest = nullptr;
        TLinkRoute* Route = nullptr;
        std::uint64_t RouteEpoch = 0;
        TLinkRoute::TTrafficHint Hint;
    };
    // Flows by their addresses and ports, four ways to a set: the packets
    // of a thousand interleaved flows rarely push each other out. A set's
    // keys share one cache line; the least recently used way makes room.
    static constexpr std::size_t FlowWays = 4;
    static constexpr std::size_t FlowSetBits = 11;
    struct alignas(64) TFlowSet {
        std::uint32_t SourceAddr[FlowWays] = {};
        std::uint32_t DestAddr[FlowWays] = {};
        std::uint32_t Ports[FlowWays] = {};  // source port << 16 | destination port
        std::uint32_t Used[FlowWays] = {};   // FFlowClock at the way's last use
    };
    std::unique_ptr<TFlowSet[]> FFlowSets;
    std::unique_ptr<TFlow[]> FFlows;  // FlowWays entries per set
    std::uint32_t FFlowClock = 0;
    // Counts route removals: a flow's route is valid while this stays.
    std::uint64_t FRouteEpoch = 1;
    static std::size_t FlowSetOf(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports);
    void PrefetchFlowSet(std::size_t Set) const;
    // The flow's entry; when it has none, the set's least recently used
    // entry, emptied for it.
    TFlow& FlowFor(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports);
    // The flow's entry, or null; changes nothing.
    const TFlow* KnownFlow(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const;

    // The numbers of the matching ranges as the update events give them
    // ("1,3") in Local, or null when none matches: for a frame handled while
    // a handler runs, whose texts must leave the outer frame's alone, and for
    // lists too large for the table.
    const std::string* MatchRanges(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                                   std::string& Local);
    TTerminatingNode* NodeFor(const std::string& Address);
    TTerminatingNode* NodeFor(std::uint32_t Address);
    // AddTerminatingNode with the address's number when its text is the
    // packets' dotted form (null otherwise), so it is not parsed again.
    TTerminatingNode* AddNode(const std::string& Address, const std::uint32_t* Number);
    // RecordTraffic for a decoded packet: the nodes are found by address
    // without building their texts; returns them for the events.
    // With a flow, what is found is kept there for its next packet.
    void RecordPacket(std::uint32_t SourceAddr, std::uint32_t DestAddr, int DataAmount, int SourcePort,
                      int DestPort, TTerminatingNode*& Source, TTerminatingNode*& Dest, TFlow* Flow);
    // Counts traffic on the route between the two nodes, creating it if new.
    // Key: the nodes' address pair key when both are the address index's
    // nodes of the packet's addresses; null to find out.
    void CountOnRoute(TTerminatingNode* Source, TTerminatingNode* Dest, int PacketAmount, int DataAmount,
                      int SourcePort, int DestPort, TFlow* Flow = nullptr, const std::uint64_t* Key = nullptr);
    // Takes the route out of the node lists and the indexes; the caller removes
    // it from FRouteList.
    void UnlistLinkRoute(TLinkRoute* Route);
    // The same with the key that RouteAddressKey gave, or null for none.
    void UnlistLinkRoute(TLinkRoute* Route, const std::uint64_t* Key);
    // UnlistLinkRoute for each route, in order.
    void UnlistLinkRoutes(const std::vector<std::unique_ptr<TLinkRoute>>& Routes);
    // The address pair key of the route's ends, read from their texts; false
    // when an end is missing or not named by the packets' dotted form.
    static bool RouteAddressKey(const TLinkRoute* Route, std::uint64_t& Key);
    void RemoveFromNodeLinkRoutes(const std::vector<const TLinkRoute*>& Routes);
    // Takes the route at Position out of FRouteList, the node lists and the
    // indexes, and destroys it.
    void DropLinkRoute(std::vector<std::unique_ptr<TLinkRoute>>::iterator Position);
    // Removes, from the last to the first, every route for which Dies (which
    // may change the route) says so; OnBeforeDeleteLinkRoute as in ageing.
    template <class TDies>
    void RemoveRoutesIf(TDies Dies);
    // The node part of AgeLinkRoutes.
    void ExpireNodes();
    // Takes the nodes out of FNodeList and the address indexes, forgets every
    // flow, and destroys them.
    void RemoveNodes(const std::vector<const TTerminatingNode*>& Nodes);
    // Makes the route indexes again from RouteList: after a second node of
    // an address has become the one the address index finds.
    void ReindexRoutes();
    // Forgets every remembered flow: they may name removed nodes.
    void ForgetFlows();
    // Nodes listed after another node of their address.
    std::size_t FSecondNodes = 0;
    // RecordTraffic running: its nodes must stay.
    int FRecording = 0;
    bool FExpiring = false;

    // Event handlers running: a frame handled from inside one must leave the
    // texts that the outer handler still reads alone.
    int FHandlersRunning = 0;

    std::unique_ptr<TSnoop> CaptureComponent;
    std::unique_ptr<TSnoopMemory> CaptureMemory;
    std::unique_ptr<TSnoopDump> CaptureDump;
    std::string FDumpFileName;

    std::vector<std::unique_ptr<TTerminatingNode>> FNodeList;
    // Positions in FNodeList of the first node of each address. Addresses
    // whose text is the packets' dotted form are kept by number, so packets
    // find their hosts without building texts; other texts by text.
    // The number index is open addressing in one array: a look-up touches
    // one slot in the usual case, and a new host allocates nothing there.
    class TAddressIndex {
    public:
        // -1 when absent.
        int Find(std::uint32_t Address) const;
        // The address's node, read from the index itself without a look
        // into the node list; null when absent.
        TTerminatingNode* FindNode(std::uint32_t Address) const;
        // Asks memory for where Find starts looking.
        void Prefetch(std::uint32_t Address) const;
        // False, changing nothing, when the address is already there. Node
        // is never null: a null node marks a free slot.
        bool Add(std::uint32_t Address, int Position, TTerminatingNode* Node);
        void Clear();
        // Empty, with room for Count addresses without growing; Peak: the
        // most it held lately.
        void Reset(std::size_t Count, std::size_t Peak);

    private:
        struct TEntry {
            std::uint32_t Address;
            int Position;
            TTerminatingNode* Node;  // null: empty slot
        };
        std::size_t Home(std::uint32_t Address) const
        {
            return std::size_t((std::uint64_t(Address) * 0x9E3779B97F4A7C15ull) >> 32) & (FEntries.size() - 1);
        }
        std::size_t Slot(std::uint32_t Address) const;
        TLargeArray<TEntry> FEntries;
        std::size_t FCount = 0;
    };
    TAddressIndex FNodeByAddress;
    std::unordered_map<std::string, int, TTextHash, std::equal_to<>> FNodeIndex;
    std::vector<std::unique_ptr<TLinkRoute>> FRouteList;
    // Routes between hosts that the address index holds, by their address
    // pair key: open addressing with linear probing in one array, entries
    // shifted back on removal (no tombstones).
    class TRouteIndex {
    public:
        TLinkRoute* Find(std::uint64_t Key) const;
        // Asks memory for where Find starts looking.
        void Prefetch(std::uint64_t Key) const;
        // False, changing nothing, when the key is already there.
        bool Add(std::uint64_t Key, TLinkRoute* Route);
        // Removes the key's entry when it holds Route; true when it did.
        bool Remove(std::uint64_t Key, const TLinkRoute* Route);
        // Removes every entry that holds Route, whatever its key; returns
        // the keys removed.
        std::vector<std::uint64_t> RemoveRoute(const TLinkRoute* Route);
        void Clear();

    private:
        struct TEntry {
            std::uint64_t Key;
            TLinkRoute* Route;  // null: empty slot
        };
        std::size_t Home(std::uint64_t Key) const;
        std::size_t Slot(std::uint64_t Key) const;
        void RemoveAt(std::size_t Slot);
        TLargeArray<TEntry> FEntries;
        std::size_t FCount = 0;
    };
    TRouteIndex FRouteIndex;
    // Routes with a node that the address index does not hold, by their
    // unordered pair of nodes.
    std::unordered_map<TRouteKey, TLinkRoute*, TRouteKeyHash> FRoutesByNodes;
    // The indexes hold the first listed route of a pair. Later routes of a
    // pair that is already held wait here, in list order, with the entry
    // they would have: the first of them takes it when the held route goes.
    // Packets never list a second route of a pair, so this stays empty
    // unless a user of the component does.
    struct TWaitingRoute {
        TLinkRoute* Route;
        bool ByAddress;       // FRouteIndex under Key, else FRoutesByNodes under Nodes
        std::uint64_t Key;
        TRouteKey Nodes;
    };
    std::vector<TWaitingRoute> FWaitingRoutes;
    // The first waiting route of the entry that has just been emptied takes
    // it.
    void FillRouteEntry(bool ByAddress, std::uint64_t Key, const TRouteKey& Nodes);
    int FCurrentStamp = 0;

    int FRunningNameQueries = 0;
    std::unique_ptr<TTimer> tNameQueryTimer;
    // Shared with every query thread started here; cancelled first thing in
    // the destructor, so threads that outlive the component skip its handlers.
    std::shared_ptr<TNameQueryToken> FNameQueryToken;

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
    const TIniSnapshot& NodeNames() const;
    mutable std::unique_ptr<TNodeNamesCache> FNodeNames;
    // While SnoopCapture runs: the component that delivers the frame.
    TObject* FCaptureSender = nullptr;
    // The delivery batch whose new hosts have looked at NodeNamesFile; 0
    // when the next new host has to look.
    mutable std::uint64_t FNodeNamesBatch = 0;

    // Set while the destructor runs: a frame the capture still delivers while
    // it closes is dropped, so no event reaches a half-destroyed owner.
    bool FDestroying = false;
};
