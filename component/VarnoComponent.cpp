// SPDX-License-Identifier: GPL-3.0-or-later
// The component's core: construction and destruction, the settings that are
// more than stored values, and Start and Stop.

#include "component/VarnoComponent.h"

#include "component/VarnoState.h"

#include "platform/Paths.h"
#include "platform/RuntimeFolder.h"
#include "platform/ProgramFiles.h"

namespace {

// DumpFilePath joins this name to the private runtime directory; Start writes there and Stop
// deletes the same path.
constexpr const char* kDumpFileName = "temp.$$$";

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

TVarno::TVarno() : F(std::make_unique<TVarnoState>())
{
    NodeNamesFile = ProgramFiles().NodesFile;

    // Each query thread gets a copy of this token. Cancelling it in the destructor stops late
    // answers and thread ends from reaching a component that is gone.
    F->NameQueryToken = std::make_shared<TNameQueryToken>();
    F->tNameQueryTimer = std::make_unique<TTimer>();
    // A pass runs once a second, and only after SetNameResolution(true). NameResolution has no
    // flag of its own: it reads this timer's enabled state, so it reads false while a pass has the
    // timer switched off.
    F->tNameQueryTimer->SetInterval(1000);
    F->tNameQueryTimer->OnTimer = [this](TObject* Sender) { tNameQueryTimer_Timer(Sender); };
    F->tNameQueryTimer->SetEnabled(false);

    F->CaptureComponent = std::make_unique<TSnoop>(this);
    TSnoop& capture = *F->CaptureComponent;
    // No adapter is chosen until Start copies AdapterIndex in.
    capture.SetAdapterIndex(-1);
    capture.ThreadSafe = true;
    // Ethernet, IPv4 and TCP headers with 14 bytes of payload.
    capture.SnapLen = 68;
    capture.Flags = 1;
    capture.ReadTimeOut = 100;
    capture.OnCapture = [this](TObject* Sender, PPCAP_PKTHDR PacketHeader, PETHERNET_HDR EthernetHeader) {
        SnoopCapture(Sender, PacketHeader, EthernetHeader);
    };
    capture.OnCaptureAhead = [this](TObject* Sender, const pcap_pkthdr* const* Headers,
                                    const std::uint8_t* const* Frames, std::size_t Count) {
        SnoopCaptureAhead(Sender, Headers, Frames, Count);
    };
}

TVarno::~TVarno()
{
    // Query threads may still be running: from now on their answers and
    // their end are no longer delivered here.
    F->NameQueryToken->Cancel();
    F->Destroying = true;
    // The dump was opened on the capture's pcap handle, so the capture is closed before the dump
    // is freed.
    if (F->CaptureComponent->Active())
        F->CaptureComponent->Close();
    F->CaptureMemory.reset();
    F->CaptureDump.reset();
    AllowRanges.clear();
    // No deletion events here: the owner is going away too.
    F->Fast.Clear();
    F->RouteList.clear();
    F->NodeList.clear();
    // The timer is stopped before it is freed and before the queue is cleared, so no pass starts
    // threads for addresses being dropped.
    F->tNameQueryTimer->SetEnabled(false);
    F->tNameQueryTimer.reset();
    NameQueryQueue.clear();
    F->CaptureComponent.reset();
}

// ---------------------------------------------------------------------------
// Settings and state

const std::vector<std::string>& TVarno::AdapterDescriptions() const
{
    return F->CaptureComponent->AdapterDescriptions();
}

const std::vector<std::string>& TVarno::AdapterNames() const { return F->CaptureComponent->AdapterNames(); }

bool TVarno::NameResolution() const { return F->tNameQueryTimer->Enabled(); }

void TVarno::SetNameResolution(bool Value) { F->tNameQueryTimer->SetEnabled(Value); }

const std::vector<std::unique_ptr<TTerminatingNode>>& TVarno::NodeList() const { return F->NodeList; }

const std::vector<std::unique_ptr<TLinkRoute>>& TVarno::RouteList() const { return F->RouteList; }

int TVarno::CurrentStamp() const { return F->CurrentStamp; }

int TVarno::RunningNameQueries() const { return F->RunningNameQueries; }

// ---------------------------------------------------------------------------
// Start and Stop

std::string TVarno::DumpFilePath() { return PrivateRuntimeDir() + "/" + kDumpFileName; }

const std::string& TVarno::DumpFileName() const { return F->DumpFileName; }

bool TVarno::Capturing() const { return F->CaptureComponent->Active(); }

const std::string& TVarno::CaptureLastError() const { return F->CaptureComponent->LastError(); }

const std::string& TVarno::CaptureEndReason() const { return F->CaptureComponent->ReaderEndReason(); }

bool TVarno::CaptureStats(TSnoopStats& Result) const { return F->CaptureComponent->Stats(Result); }

void TVarno::Start()
{
    // AdapterIndex defaults to 0, so -1 is only seen when the owner sets it.
    if (AdapterIndex == -1)
        throw Exception("You must choose an adapter index");

    TSnoop& capture = *F->CaptureComponent;
    capture.SetAdapterIndex(AdapterIndex);
    if (!F->CaptureMemory)
        F->CaptureMemory = std::make_unique<TSnoopMemory>();
    // Created on the first Start and emptied on each later one, so nothing from an earlier run
    // carries over.
    F->CaptureMemory->Clear();

    capture.Open();
    // A failed open returns quietly. The dump and DumpFileName keep what the last successful Start
    // left.
    if (!capture.Active())
        return;
    LinkType = capture.LinkType();

    if (!F->CaptureDump)
        F->CaptureDump = std::make_unique<TSnoopDump>();
    // A dump still open from an earlier Start is closed before a new one opens.
    F->CaptureDump->Close();

    try {
        F->DumpFileName = DumpFilePath();
    } catch (const Exception& e) {
        // The capture opened above stays open when this raises.
        throw Exception("Start error\r\n" + e.Message());
    }
    // This needs the open capture's handle, which is why the dump comes after capture.Open.
    F->CaptureDump->Open(capture.PcapHandle(), F->DumpFileName);
    if (!F->CaptureDump->Active())
        throw Exception("Start error\r\n" + F->CaptureDump->LastError());
}

void TVarno::Stop()
{
    if (F->CaptureComponent->Active())
        F->CaptureComponent->Close();
    // Stop reports nothing: an unusable runtime directory holds no dump file.
    std::string path;
    try {
        path = DumpFilePath();
    } catch (const Exception&) {
        return;
    }
    // The path is worked out again rather than taken from DumpFileName, so Stop also works when no
    // Start ever opened a capture.
    if (FileExists(path))
        DeleteFile(path);
}
