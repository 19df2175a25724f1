#include "capture/LiveCapture.h"

#include "capture/LinkTypes.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

std::string ErrorBufferText(const char (&buffer)[PCAP_ERRBUF_SIZE])
{
    return std::string(buffer, strnlen(buffer, PCAP_ERRBUF_SIZE));
}

// The netmask for filters such as "ip broadcast": the first IPv4 netmask of
// the device, in network byte order. Address records of other families
// (packet, IPv6) hold no IPv4 mask and are passed over.
bpf_u_int32 DeviceNetmask(const pcap_if_t* device)
{
    for (const pcap_addr_t* a = device ? device->addresses : nullptr; a; a = a->next) {
        if (a->netmask && a->netmask->sa_family == AF_INET) {
            sockaddr_in mask;
            std::memcpy(&mask, a->netmask, sizeof mask);
            return mask.sin_addr.s_addr;
        }
    }
    return PCAP_NETMASK_UNKNOWN;
}

struct DeviceList {
    pcap_if_t* head = nullptr;
    ~DeviceList()
    {
        if (head)
            pcap_freealldevs(head);
    }
};

struct HandleGuard {
    pcap_t* handle;
    ~HandleGuard()
    {
        if (handle)
            pcap_close(handle);
    }
    pcap_t* Release()
    {
        pcap_t* h = handle;
        handle = nullptr;
        return h;
    }
};

} // namespace

std::string CapturePermissionHint(const std::string& ProgramPath)
{
    const std::string program = ProgramPath.empty() ? "varno-capture" : ProgramPath;
    return " (capturing needs root, or the capabilities cap_net_raw and cap_net_admin on the capture helper "
           "varno-capture: setcap cap_net_raw,cap_net_admin=eip " +
           program + ")";
}

pcap_t* OpenLiveCapture(const TLiveCaptureOptions& Options, const std::string& ProgramPath, std::string& Error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    DeviceList devices;
    if (pcap_findalldevs(&devices.head, errbuf) != 0) {
        Error = ErrorBufferText(errbuf);
        return nullptr;
    }
    const pcap_if_t* device = nullptr;
    for (const pcap_if_t* d = devices.head; d && !device; d = d->next)
        if (d->name && Options.Adapter == d->name)
            device = d;
    if (Options.Adapter.empty() || !device) {
        Error = "Snoop Error: Invalid AdapterName: no capture adapter is named \"" + Options.Adapter + "\"";
        return nullptr;
    }

    HandleGuard handle{pcap_create(Options.Adapter.c_str(), errbuf)};
    if (!handle.handle) {
        Error = ErrorBufferText(errbuf);
        return nullptr;
    }
    pcap_set_snaplen(handle.handle, Options.SnapLen);
    pcap_set_promisc(handle.handle, Options.Promiscuous ? 1 : 0);
    pcap_set_timeout(handle.handle, Options.ReadTimeOut);
    if (Options.BufferSize > 0)
        pcap_set_buffer_size(handle.handle, Options.BufferSize);
    const int status = pcap_activate(handle.handle);
    if (status < 0) {
        // A warning (status > 0) is not a failure.
        std::string text = pcap_geterr(handle.handle);
        if (text.empty())
            text = pcap_statustostr(status);
        if (status == PCAP_ERROR_PERM_DENIED || status == PCAP_ERROR_PROMISC_PERM_DENIED)
            text += CapturePermissionHint(ProgramPath);
        Error = text;
        return nullptr;
    }
    // The decoder knows the link layers that carry IPv4 on Linux; any other
    // would have its bytes misread as headers.
    const int linkType = pcap_datalink(handle.handle);
    if (!CountableLinkType(linkType)) {
        Error = "Snoop Error: Adapter " + Options.Adapter + " has link type " + LinkTypeText(linkType) + "; only " +
                CountableLinkTypesText() + " adapters can be captured";
        return nullptr;
    }
    // The reader waits on the descriptor itself, bounded by the read
    // time-out: libpcap's own blocking read on Linux returns only when a
    // packet arrives, so a stop request would never be seen on a quiet
    // adapter.
    if (pcap_setnonblock(handle.handle, 1, errbuf) < 0) {
        Error = ErrorBufferText(errbuf);
        return nullptr;
    }
    bpf_program program{};
    if (pcap_compile(handle.handle, &program, Options.Filter.c_str(), 1, DeviceNetmask(device)) < 0) {
        Error = pcap_geterr(handle.handle);
        return nullptr;
    }
    const int result = pcap_setfilter(handle.handle, &program);
    pcap_freecode(&program);
    if (result < 0) {
        Error = pcap_geterr(handle.handle);
        return nullptr;
    }
    return handle.Release();
}
