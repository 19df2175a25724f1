// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/LiveCapture.h"

#include "capture/LinkTypes.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string ErrorBufferText(const char (&buffer)[PCAP_ERRBUF_SIZE])
{
    return std::string(buffer, strnlen(buffer, PCAP_ERRBUF_SIZE));
}

const std::string kOnlyInterfaces = " (only network interfaces and \"any\" can be captured)";

// libpcap also opens netfilter queues and logs, D-Bus, Bluetooth, USB and
// other sources by name, and some of them bind what an administrator set up
// for other programs. Only the kernel's own list of interfaces decides.
bool IsNetworkInterface(const std::string& name)
{
    if (name == "any")
        return true;
    struct if_nameindex* interfaces = if_nameindex();
    if (!interfaces)
        return false;
    bool found = false;
    for (const struct if_nameindex* i = interfaces; i->if_index != 0 && !found; ++i)
        found = i->if_name && name == i->if_name;
    if_freenameindex(interfaces);
    return found;
}

// What libpcap opened for an interface is a packet socket; anything else is
// one of its other sources, claimed under an interface's name.
bool IsPacketSocket(pcap_t* handle)
{
    const int fd = pcap_get_selectable_fd(handle);
    int domain = -1;
    socklen_t size = sizeof domain;
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_PACKET;
}

// The netmask for filters such as "ip broadcast": the first IPv4 netmask of
// the interface, in network byte order.
bpf_u_int32 InterfaceNetmask(const std::string& name)
{
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0)
        return PCAP_NETMASK_UNKNOWN;
    bpf_u_int32 netmask = PCAP_NETMASK_UNKNOWN;
    for (const ifaddrs* a = addresses; a; a = a->ifa_next) {
        if (a->ifa_name && name == a->ifa_name && a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
            sockaddr_in mask;
            std::memcpy(&mask, a->ifa_netmask, sizeof mask);
            netmask = mask.sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(addresses);
    return netmask;
}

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

pcap_t* ActivateLiveCapture(const TLiveCaptureOptions& Options, const std::string& ProgramPath, std::string& Error)
{
    if (Options.Adapter.empty() || !IsNetworkInterface(Options.Adapter)) {
        Error = "Snoop Error: Invalid AdapterName: no capture adapter is named \"" + Options.Adapter + "\"" +
                kOnlyInterfaces;
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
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
    if (!IsPacketSocket(handle.handle)) {
        Error = "Snoop Error: Invalid AdapterName: \"" + Options.Adapter +
                "\" does not open as a network interface" + kOnlyInterfaces;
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
    return handle.Release();
}

bool ApplyCaptureFilter(pcap_t* Handle, const TLiveCaptureOptions& Options, std::string& Error)
{
    bpf_program program{};
    if (pcap_compile(Handle, &program, Options.Filter.c_str(), 1, InterfaceNetmask(Options.Adapter)) < 0) {
        Error = pcap_geterr(Handle);
        return false;
    }
    const int result = pcap_setfilter(Handle, &program);
    pcap_freecode(&program);
    if (result < 0) {
        Error = pcap_geterr(Handle);
        return false;
    }
    return true;
}

bool CaptureCountAllows(uid_t User, int Own, std::string& Error)
{
    // The kernel's list of packet sockets, with the user each belongs to: a
    // count no user can forge or leave behind, since a socket goes with the
    // process that holds it.
    FILE* list = std::fopen("/proc/self/net/packet", "re");
    if (!list) {
        Error = std::string("Snoop Error: Cannot count the open captures (/proc/self/net/packet: ") +
                std::strerror(errno) + ")";
        return false;
    }
    int count = 0;
    char line[512];
    // sk RefCnt Type Proto Iface R Rmem User Inode, after a line of titles
    for (bool titles = true; std::fgets(line, sizeof line, list); titles = false) {
        unsigned long long user = 0;
        if (!titles && std::sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %llu", &user) == 1 && user == User)
            ++count;
    }
    std::fclose(list);
    if (count - Own >= MaxCapturesPerUser) {
        Error = "Snoop Error: User " + std::to_string(User) + " has " + std::to_string(count - Own) +
                " captures open, the most one user may have at a time: stop one of them first";
        return false;
    }
    return true;
}
