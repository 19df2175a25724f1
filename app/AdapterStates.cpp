#include "app/AdapterStates.h"

#include <pcap/pcap.h>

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

// The reason an up adapter cannot be counted, from the hardware type the
// kernel gives for it in this network namespace, which anyone may ask: the
// tray holds no capture privileges, so it cannot open the adapter to ask
// libpcap. libpcap gives an Ethernet link type to Ethernet and loopback
// devices; every other kind (tunnels, and "any" or USB and Bluetooth
// monitors, which are no network devices at all) is captured with another.
std::string LinkState(const std::string& Name)
{
    ifreq request{};
    if (Name.size() >= sizeof request.ifr_name)
        return "not Ethernet";
    std::memcpy(request.ifr_name, Name.data(), Name.size());
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    const bool known = ::ioctl(s, SIOCGIFHWADDR, &request) == 0;
    ::close(s);
    if (!known)
        return "not Ethernet";
    const int type = request.ifr_hwaddr.sa_family;
    return type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK ? std::string() : "not Ethernet";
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
