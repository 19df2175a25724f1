#include "app/AdapterStates.h"

#include <pcap/pcap.h>

#include <cctype>
#include <cstring>
#include <set>

#include <net/if.h>
#include <net/if_arp.h>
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

// Whether libpcap captures a device of this hardware type with a link type
// that can be counted. It maps the types it knows to link types of their
// own (Wi-Fi monitors, CAN, netlink monitors, FDDI and the like carry no
// link layer read here), Ethernet and loopback to Ethernet, the tunnels
// without a link-layer header to raw IP, and every other type, PPP
// included, to Linux cooked: those can be counted.
bool CountableHardwareType(int Type)
{
    switch (Type) {
    case ARPHRD_EETHER:
    case ARPHRD_AX25:
    case ARPHRD_PRONET:
    case ARPHRD_CHAOS:
    case ARPHRD_CAN:
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
    case ARPHRD_ARCNET:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
    case ARPHRD_CISCO:
    case ARPHRD_FRAD:
    case ARPHRD_LOCALTLK:
    case 18:   // IP over Fibre Channel (RFC 4338)
    case ARPHRD_FCPP:
    case ARPHRD_FCAL:
    case ARPHRD_FCPL:
    case ARPHRD_FCFABRIC:
    case ARPHRD_IRDA:
    case ARPHRD_IEEE802154:
    case 824:  // netlink monitor
    case 826:  // vsock monitor
    case 8445: // LAPD, as libpcap numbers it
        return false;
    default:
        return true;
    }
}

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
