#include "app/AdapterStates.h"

#include <pcap/pcap.h>

#include <set>

namespace {

struct DeviceList {
    pcap_if_t* head = nullptr;
    ~DeviceList()
    {
        if (head)
            pcap_freealldevs(head);
    }
};

struct Handle {
    pcap_t* p;
    ~Handle()
    {
        if (p)
            pcap_close(p);
    }
};

// The reason an up adapter cannot be counted, learnt by opening it for a
// moment; empty when it can, or when it does not open for another reason.
std::string OpenedState(const char* Name)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    Handle h{pcap_create(Name, errbuf)};
    if (!h.p)
        return {};
    // Nothing is read: a small buffer, and the adapter left out of
    // promiscuous mode.
    pcap_set_snaplen(h.p, 68);
    pcap_set_promisc(h.p, 0);
    pcap_set_timeout(h.p, 100);
    pcap_set_buffer_size(h.p, 256 * 1024);
    const int status = pcap_activate(h.p);
    if (status == PCAP_ERROR_IFACE_NOT_UP)
        return "not up";
    if (status < 0)
        return {};
    return pcap_datalink(h.p) == DLT_EN10MB ? std::string() : "not Ethernet";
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
        std::string reason = (d->flags & PCAP_IF_UP) ? OpenedState(d->name) : std::string("not up");
        if (!reason.empty())
            result[d->name] = std::move(reason);
    }
    for (const std::string& name : wanted)
        if (!listed.count(name))
            result[name] = "not found";
    return result;
}
