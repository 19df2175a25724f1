// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/Snoop.h"

#include "capture/CaptureHelper.h"
#include "capture/LiveCapture.h"
#include "platform/Application.h"
#include "platform/Paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Address text

namespace {

// Each octet's digits and how many there are, so that a text takes no branch
// on its digits: a flood of new hosts with random addresses would mispredict
// most of them.
struct TOctetText {
    char Digits[3];
    std::uint8_t Length;
};
constexpr std::array<TOctetText, 256> OctetTexts = [] {
    std::array<TOctetText, 256> texts{};
    for (unsigned octet = 0; octet < 256; ++octet) {
        TOctetText& text = texts[octet];
        char* out = text.Digits;
        if (octet >= 100)
            *out++ = char('0' + octet / 100);
        if (octet >= 10)
            *out++ = char('0' + octet / 10 % 10);
        *out++ = char('0' + octet % 10);
        text.Length = std::uint8_t(out - text.Digits);
    }
    return texts;
}();

} // namespace

// Runs for every new host and every packet a data event takes, so without
// printf: three digits are copied for each octet and the cursor moved by its
// own count; the last octet's dot is left off.
std::string IPToStr(std::uint32_t Address)
{
    char text[16];
    char* out = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const TOctetText& octet = OctetTexts[(Address >> shift) & 0xFF];
        std::memcpy(out, octet.Digits, 3);
        out += octet.Length;
        *out++ = '.';
    }
    return std::string(text, std::size_t(out - text - 1));
}

// ---------------------------------------------------------------------------
// Capture component

namespace {

// libpcap fills its error buffers with a zero-terminated text; never trust
// that the zero is there.
std::string ErrorBufferText(const char (&buffer)[PCAP_ERRBUF_SIZE])
{
    return std::string(buffer, strnlen(buffer, PCAP_ERRBUF_SIZE));
}

struct DeviceList {
    pcap_if_t* head = nullptr;
    ~DeviceList()
    {
        if (head)
            pcap_freealldevs(head);
    }
};

} // namespace

TCustomSnoop::TCustomSnoop(TObject* AOwner) : FOwner(AOwner)
{
    LoadAdapterNames(FAdapterNames);
    LoadAdapterDescriptions(FAdapterDescriptions);
    if (!FLastError.empty())
        Application().ShowMessage(FLastError);
    FLastError.clear();
}

TCustomSnoop::~TCustomSnoop()
{
    // The part of the object that handles packets is gone: a batch the reader
    // still holds is not delivered.
    if (FReaderThread)
        FReaderThread->FDeliverNoMore.store(true);
    Close();
    ReleaseReader();
}

void TCustomSnoop::LoadAdapterNames(std::vector<std::string>& List) { LoadAdapterList(List, &pcap_if_t::name); }

void TCustomSnoop::LoadAdapterDescriptions(std::vector<std::string>& List)
{
    LoadAdapterList(List, &pcap_if_t::description);
}

void TCustomSnoop::LoadAdapterList(std::vector<std::string>& List, char* pcap_if_t::*Field)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    DeviceList devices;
    if (pcap_findalldevs(&devices.head, errbuf) != 0) {
        FLastError = ErrorBufferText(errbuf);
        return;
    }
    for (const pcap_if_t* d = devices.head; d; d = d->next)
        List.emplace_back(d->*Field ? d->*Field : "");
    FLastError.clear();
}

void TCustomSnoop::SelectAdapter(int Index)
{
    if (Index < 0 || (size_t(Index) >= FAdapterNames.size() && size_t(Index) >= FAdapterDescriptions.size())) {
        FAdapterIndex = -1;
        FAdapterName.clear();
        FAdapterDescription.clear();
        return;
    }
    // The two lists come from separate enumerations; a position missing from
    // one of them leaves that text empty.
    FAdapterIndex = Index;
    FAdapterName = size_t(Index) < FAdapterNames.size() ? FAdapterNames[size_t(Index)] : std::string();
    FAdapterDescription =
        size_t(Index) < FAdapterDescriptions.size() ? FAdapterDescriptions[size_t(Index)] : std::string();
}

void TCustomSnoop::SetAdapterIndex(int Value)
{
    if (Value == FAdapterIndex)
        return;
    SelectAdapter(Value >= 0 && size_t(Value) < FAdapterNames.size() ? Value : -1);
}

void TCustomSnoop::SetAdapterName(const std::string& Value)
{
    if (Value == FAdapterName)
        return;
    for (size_t i = 0; i < FAdapterNames.size(); ++i) {
        if (FAdapterNames[i] == Value) {
            SelectAdapter(int(i));
            return;
        }
    }
    SelectAdapter(-1);
}

void TCustomSnoop::SetAdapterDescription(const std::string& Value)
{
    if (Value == FAdapterDescription)
        return;
    for (size_t i = 0; i < FAdapterDescriptions.size(); ++i) {
        if (FAdapterDescriptions[i] == Value) {
            SelectAdapter(int(i));
            return;
        }
    }
    SelectAdapter(-1);
}

void TCustomSnoop::Open()
{
    if (Active()) {
        FLastError = "Snoop Error: Already open";
        return;
    }
    if (FReaderThread) {
        // A reader stopped from inside one of its own deliveries is still
        // finishing that delivery and cannot be waited for here.
        if (CalledFromDelivery() && !FReaderThread->Finished()) {
            FLastError = "Snoop Error: Reader still stopping";
            return;
        }
        ReleaseReader();
    }

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    DeviceList devices;
    if (pcap_findalldevs(&devices.head, errbuf) != 0) {
        FLastError = ErrorBufferText(errbuf);
        return;
    }
    const pcap_if_t* device = nullptr;
    if (!FAdapterName.empty()) {
        for (const pcap_if_t* d = devices.head; d && !device; d = d->next)
            if (d->name && FAdapterName == d->name)
                device = d;
    }
    if (!device) {
        FLastError = "Snoop Error: Invalid AdapterName";
        return;
    }
    OpenAdapter(FAdapterName, device);
    if (Active())
        StartReader();
}

// The adapter is opened by varno-capture, which alone may hold the
// privileges for it; the reader reads what it streams.
void TCustomSnoop::OpenAdapter(const std::string& DeviceName, const pcap_if_t* /*Device*/)
{
    FCaptureHelper.reset();
    TLiveCaptureOptions options;
    options.Adapter = DeviceName;
    // Out-of-range values mean what libpcap makes of them: the largest
    // snapshot, no time-out, its own buffer size.
    options.SnapLen = SnapLen > 0 && SnapLen <= MaxCaptureSnapLen ? SnapLen : MaxCaptureSnapLen;
    options.Promiscuous = (Flags & 1) != 0;
    options.ReadTimeOut = std::clamp(ReadTimeOut, 0, MaxCaptureReadTimeOut);
    options.BufferSize = std::clamp(BufferSize, 0, MaxCaptureBufferSize);
    options.Filter = Filter;
    std::string error;
    std::shared_ptr<TCaptureHelper> helper = TCaptureHelper::Start(options, error);
    if (!helper) {
        FLastError = error;
        return;
    }
    FCaptureHelper = std::move(helper);
    FPcapHandle = FCaptureHelper->Handle();
    FLinkType = pcap_datalink(FPcapHandle);
    FActive.store(true, std::memory_order_release);
}

void TCustomSnoop::StartReader()
{
    FReaderThread = std::make_unique<TSnoopThread>(this);
    FReaderThread->FReadTimeOut = ReadTimeOut;
    FReaderThread->OnTerminate = [this](TObject* Sender) { ReaderTerminated(Sender); };
    FReaderThread->FreeOnTerminate = false;
    // A read that waits for the rest of a record gives up at a stop.
    FCaptureHelper->SetStopCheck(
        [reader = FReaderThread.get()] { return reader->Terminated() || Application().Terminated(); });
    FReaderThread->Resume();
}

void TCustomSnoop::ReleaseReader()
{
    if (!FReaderThread)
        return;
    FReaderThread->FDeliverNoMore.store(true);
    FReaderThread->TerminateAndWait();
    FReaderThread.reset();
}

void TCustomSnoop::ReaderTerminated(TObject* Sender)
{
    if (auto* reader = dynamic_cast<TSnoopThread*>(Sender); reader && !reader->ErrorText().empty()) {
        FLastError = reader->ErrorText();
        FReaderEndReason = reader->LibraryErrorText();
    }
    FActive.store(false, std::memory_order_release);
    if (FPcapHandle) {
        pcap_close(FPcapHandle);
        FPcapHandle = nullptr;
    }
}

bool TCustomSnoop::CalledFromDelivery() const
{
    if (!FReaderThread)
        return false;
    if (FReaderThread->IsReaderThread())
        return true;
    return FMainThreadDeliveries > 0 && MainThread::IsCurrent();
}

void TCustomSnoop::Close()
{
    if (!Active())
        return;
    if (!FReaderThread) {
        FLastError = "Snoop Error: No thread to stop";
        Application().ShowMessage(FLastError);
        return;
    }
    FActive.store(false, std::memory_order_release);
    if (CalledFromDelivery()) {
        // The reader ends once this delivery has returned, delivering nothing
        // more; its termination handler closes the capture, and the next
        // Open or the destructor releases the thread.
        FReaderThread->FDeliverNoMore.store(true);
        FReaderThread->Terminate();
        return;
    }
    // The batch that the reader read before this request is delivered while
    // Close waits.
    FReaderThread->TerminateAndWait();
    FReaderThread.reset();
}

bool TCustomSnoop::Stats(TSnoopStats& Result) const
{
    // The live handle is the helper's: it tells its counters on request.
    if (!FPcapHandle || !FCaptureHelper)
        return false;
    return FCaptureHelper->Counters(Result);
}

void TCustomSnoop::Deliver(PPCAP_PKTHDR Header, const std::uint8_t* Data)
{
    FCurrentHeader = Header;
    FCurrentPacket = reinterpret_cast<PETHERNET_HDR>(Data);
    DoCapture();
}

void TSnoop::DoCapture()
{
    if (OnCapture)
        OnCapture(this, CurrentHeader(), CurrentPacket());
}

void TSnoop::DoCaptureAhead(const pcap_pkthdr* const* Headers, const std::uint8_t* const* Frames, std::size_t Count)
{
    if (OnCaptureAhead)
        OnCaptureAhead(this, Headers, Frames, Count);
}

// ---------------------------------------------------------------------------
// Reader thread

TSnoopThread::TSnoopThread(TCustomSnoop* ASnoopComponent) : SnoopComponent(ASnoopComponent) {}

void TSnoopThread::TerminateAndWait()
{
    Terminate();
    WaitFor();
}

namespace {

// Where a packet's bytes start in the batch: aligned as in libpcap's own
// buffer, so no decoder meets an address that it would not meet there.
constexpr std::size_t kPacketAlign = 16;

// Counts the main-thread deliveries in progress for CalledFromDelivery.
struct DeliveryCount {
    int& n;
    explicit DeliveryCount(int& count) : n(count) { ++n; }
    ~DeliveryCount() { --n; }
};

// Numbers the batch being delivered for DeliveryBatch, and clears the number
// when the batch is done with, however it ends.
struct DeliveryBatchNumber {
    std::atomic<std::uint64_t>& number;
    explicit DeliveryBatchNumber(std::atomic<std::uint64_t>& place) : number(place)
    {
        static std::atomic<std::uint64_t> batches{0};
        number.store(batches.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    ~DeliveryBatchNumber() { number.store(0, std::memory_order_relaxed); }
};

} // namespace

void TSnoopThread::Keep(const pcap_pkthdr* Header, const u_char* Data)
{
    // libpcap's header and bytes are gone with the next read: copy both.
    const std::size_t offset = (FBytes.size() + kPacketAlign - 1) & ~(kPacketAlign - 1);
    FBytes.resize(offset);
    FBytes.insert(FBytes.end(), Data, Data + Header->caplen);
    FEntries.push_back({*Header, offset});
}

// Fills the batch with what the helper has sent, waiting up to the read
// time-out for the first packet. Returns 1 when the batch ended full or at a
// stop request, 0 when no more packets were ready, and pcap_next_ex's
// negative result on an error (the packets read before it stay in the
// batch).
int TSnoopThread::ReadBatch(pcap_t* Handle, int /*Fd*/, int WaitMs)
{
    FEntries.clear();
    FBytes.clear();
    TCaptureHelper& source = *SnoopComponent->FCaptureHelper;
    for (;;) {
        if (!source.WaitForPacket(FEntries.empty() ? WaitMs : 0))
            return 0;
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        int r = pcap_next_ex(Handle, &header, &data);
        // The stream ends only when the helper does, after the capture
        // failed (or the helper was ended): for the live adapter that is a
        // read error.
        if (r == PCAP_ERROR_BREAK)
            r = PCAP_ERROR;
        if (r != 1) {
            // libpcap's words for the end, as the helper reported them; a
            // read cut short by a stop request has none.
            if (r == PCAP_ERROR && !Terminated() && !Application().Terminated())
                FLibraryErrorText = source.EndReason();
            return r;
        }
        // A packet read after a stop request is not delivered; those read
        // before it are.
        if (Terminated())
            return 1;
        Keep(header, data);
        if (FEntries.size() >= BatchPackets || FBytes.size() >= BatchBytes)
            return 1;
    }
}

// Delivers the packets of the batch from From on while they belong to this
// thread: on the main thread while ThreadSafe is true, on the reader while
// it is false. A stop asked for from inside a delivery, or the application's
// end, stops the delivery before the next packet. Returns where it stopped.
std::size_t TSnoopThread::DeliverRun(std::size_t From, bool OnMainThread, bool& Stopped)
{
    TCustomSnoop* snoop = SnoopComponent;
    std::size_t announced = From;
    for (; From < FEntries.size(); ++From) {
        if (FDeliverNoMore.load() || Application().Terminated()) {
            Stopped = true;
            break;
        }
        if (snoop->ThreadSafe.load() != OnMainThread)
            break;
        if (From == announced) {
            const pcap_pkthdr* headers[TCustomSnoop::AheadPackets];
            const std::uint8_t* frames[TCustomSnoop::AheadPackets];
            std::size_t count = 0;
            for (; count < TCustomSnoop::AheadPackets && From + count < FEntries.size(); ++count) {
                headers[count] = &FEntries[From + count].Header;
                frames[count] = FBytes.data() + FEntries[From + count].Offset;
            }
            announced = From + count;
            snoop->DoCaptureAhead(headers, frames, count);
        }
        const TBatchEntry& entry = FEntries[From];
        snoop->Deliver(&entry.Header, FBytes.data() + entry.Offset);
    }
    return From;
}

// Delivers the whole batch in order; false when a stop asked for from inside
// a delivery or the application's end cut it short. A handler's exception
// goes through.
bool TSnoopThread::DeliverBatch()
{
    TCustomSnoop* snoop = SnoopComponent;
    std::size_t next = 0;
    bool stopped = false;
    DeliveryBatchNumber numbered(snoop->FDeliveryBatch);
    while (next < FEntries.size() && !stopped) {
        if (snoop->ThreadSafe.load()) {
            Synchronize([&] {
                DeliveryCount counting(snoop->FMainThreadDeliveries);
                next = DeliverRun(next, true, stopped);
            });
        } else {
            next = DeliverRun(next, false, stopped);
        }
    }
    return !stopped;
}

void TSnoopThread::Execute()
{
    FThreadId.store(std::this_thread::get_id());
    if (!SnoopComponent)
        return;
    pcap_t* handle = SnoopComponent->PcapHandle();
    const int fd = pcap_get_selectable_fd(handle);
    // A time-out of zero means "none" to libpcap; the reader still has to
    // look at its stop request now and then.
    const int waitMs = FReadTimeOut > 0 ? FReadTimeOut : 100;
    FEntries.reserve(BatchPackets);
    FBytes.reserve(BatchBytes + std::size_t(std::max(pcap_snapshot(handle), 0)) + kPacketAlign);

    while (!Terminated()) {
        const int r = ReadBatch(handle, fd, waitMs);
        // The batch holds only packets read before any stop request: it is
        // delivered also when one has come since.
        if (!FEntries.empty() && !DeliverBatch())
            break;
        if (Terminated() || Application().Terminated())
            break;
        if (r < 0) {
            FErrorText = "Snoop Error: pcap_next_ex return " + std::to_string(r);
            break;
        }
    }
    FEntries.clear();
    FBytes.clear();
}

// ---------------------------------------------------------------------------
// Capture dump file

TSnoopDump::TSnoopDump(TObject* AOwner) : FOwner(AOwner) {}

TSnoopDump::~TSnoopDump() { Close(); }

void TSnoopDump::Open(pcap_t* CaptureHandle, const std::string& FileName)
{
    if (FActive)
        return;
    if (FileName.empty()) {
        FLastError = "Snoop Error: Invalid file name";
        return;
    }
    if (!CaptureHandle) {
        FLastError = "Snoop Error: No capture to dump";
        return;
    }
    // Opened here rather than by pcap_dump_open, which would follow a
    // symbolic link that someone else planted under this name. O_NONBLOCK
    // keeps a planted FIFO from blocking the open; it is refused below.
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        FLastError = "Snoop Error: Cannot create " + FileName + ": " + std::strerror(errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FLastError = "Snoop Error: Cannot create " + FileName + ": not a regular file";
        ::close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        FLastError = "Snoop Error: Cannot create " + FileName + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(CaptureHandle, file);
    if (!dumper) {
        // libpcap has already closed the stream when it failed to write the
        // header; its only other refusal, a link type that savefiles cannot
        // hold, does not arise for the link types that can be captured.
        FLastError = pcap_geterr(CaptureHandle);
        return;
    }
    // The header reaches the file now, not only when the dump is closed; on
    // a full or failing file system this is where it fails.
    if (pcap_dump_flush(dumper) != 0 || ferror(pcap_dump_file(dumper))) {
        const int error = errno;
        FLastError = "Snoop Error: Cannot write " + FileName + ": " + std::strerror(error);
        pcap_dump_close(dumper);
        return;
    }
    FDumpHandle = dumper;
    FActive = true;
}

void TSnoopDump::Close()
{
    if (!FActive)
        return;
    pcap_dump_close(FDumpHandle);
    FDumpHandle = nullptr;
    FActive = false;
}
