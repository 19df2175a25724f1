// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/AdapterStates.h"

#include "capture/LinkTypes.h"

#include <pcap/pcap.h>

#include <cctype>
#include <cstring>
#include <set>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct DeviceList {
    pcap_if_t* head = nullptr;
    ~DeviceList()
    {
        if (head)
            pcap_freealldevs(head);
    }
};

// The reason an up adapter cannot be counted, from the hardware type the
// kernel gives for it in this network namespace, which anyone may ask: the
// tray holds no capture privileges, so it cannot open the adapter to ask
// libpcap. Of the devices that are no network interface, only "any" (Linux
// cooked) can be counted; the others (USB and Bluetooth monitors, D-Bus)
// carry no IP.
std::string LinkState(const std::string& Name)
{
    constexpr const char* Other = "other link type";
    ifreq request{};
    if (Name.size() >= sizeof request.ifr_name)
        return Other;
    std::memcpy(request.ifr_name, Name.data(), Name.size());
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    const bool known = ::ioctl(s, SIOCGIFHWADDR, &request) == 0;
    ::close(s);
    if (!known)
        return Name == "any" ? std::string() : Other;
    return CountableHardwareType(request.ifr_hwaddr.sa_family) ? std::string() : Other;
}

} // namespace

std::map<std::string, std::string> UncountableAdapters(const std::vector<std::string>& Names)
{
    std::map<std::string, std::string> result;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    DeviceList devices;
    if (pcap_findalldevs(&devices.head, errbuf) != 0)
        return result;
    const std::set<std::string> wanted(Names.begin(), Names.end());
    std::set<std::string> listed;
    for (const pcap_if_t* d = devices.head; d; d = d->next) {
        if (!d->name || !wanted.count(d->name) || !listed.insert(d->name).second)
            continue;
        std::string reason = (d->flags & PCAP_IF_UP) ? LinkState(d->name) : std::string("not up");
        if (!reason.empty())
            result[d->name] = std::move(reason);
    }
    for (const std::string& name : wanted)
        if (!listed.count(name))
            result[name] = "not found";
    return result;
}

namespace {

// Whether Text holds Word on its own, not as part of a longer name.
bool NamesWord(const std::string& Text, const std::string& Word)
{
    const auto partOfName = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    };
    for (std::size_t at = Text.find(Word); at != std::string::npos; at = Text.find(Word, at + 1)) {
        const std::size_t end = at + Word.size();
        if ((at == 0 || !partOfName(Text[at - 1])) && (end == Text.size() || !partOfName(Text[end])))
            return true;
    }
    return false;
}

} // namespace

std::string CaptureFailureReport(std::string Error, const std::string& Reason, const std::string& Adapter)
{
    if (!Reason.empty() && Reason != Error)
        Error += "\n" + Reason;
    // Some texts name the adapter already ("Snoop Error: Adapter any has
    // link type ..."); most of libpcap's do not ("That device is not up").
    if (!Adapter.empty() && !NamesWord(Error, Adapter))
        Error += "\nAdapter: " + Adapter;
    return Error;
}
