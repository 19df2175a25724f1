// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/LocalMachineInfo.h"

#include "platform/Application.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <netdb.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

bool IsLoopback(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

// An empty result stands for failure; both callers treat an empty text as no address found.
std::string AddressText(const in_addr& addr)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &addr, text, sizeof text))
        return {};
    return text;
}

bool ReadHostName(std::string& name)
{
    char buffer[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and one byte longer than the length passed, so its last byte stays zero
    // and the name always ends even if gethostname fills what it was given.
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return false;
    name = buffer;
    return true;
}

bool ReadUserName(std::string& name)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, so 16384 bytes are tried first.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer was too small, so it doubles until it reaches 1 MiB: 16384
        // doubles six times to 1048576. After that, ERANGE falls through to the failure return
        // below.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An effective user with no passwd entry gives rc 0 with a null result, which also returns
        // false.
        if (rc != 0 || !result || !result->pw_name)
            return false;
        name = result->pw_name;
        return true;
    }
}

// The first IPv4 address of the host entry of Name that is not a loopback
// address, in the order the resolver lists them. Many systems map the host
// name to 127.0.1.1, which would make the keywords name an address that real
// traffic never carries.
bool HostEntryAddress(const std::string& name, std::string& address)
{
    std::vector<char> buffer(8192);
    for (;;) {
        hostent entry{};
        hostent* result = nullptr;
        int herr = 0;
        const int rc = gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &herr);
        // Grows the buffer on ERANGE with the same doubling and 1 MiB limit as ReadUserName.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Only IPv4 entries with 4-byte addresses are read, so a name that resolves only to IPv6
        // returns false.
        if (rc != 0 || !result || result->h_addrtype != AF_INET || result->h_length != 4)
            return false;
        for (char** p = result->h_addr_list; *p; ++p) {
            in_addr addr;
            // The list holds char pointers to raw address bytes, so each address is copied into an
            // in_addr rather than read through a cast.
            std::memcpy(&addr, *p, sizeof addr);
            if (IsLoopback(addr))
                continue;
            address = AddressText(addr);
            return !address.empty();
        }
        // Reached when every listed address is loopback; GetLocalIP then falls back to the route
        // table.
        return false;
    }
}

bool InterfaceAddress(const std::string& interfaceName, std::string& address)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name)
            continue;
        // IPv4 addresses carry their label as the name: "eth0" or "eth0:1".
        const std::string name = it->ifa_name;
        // rfind(prefix, 0) == 0 tests for a prefix, so the label "eth0:1" matches "eth0" but
        // "eth01" does not.
        if (name != interfaceName && name.rfind(interfaceName + ":", 0) != 0)
            continue;
        // The cast holds because sa_family was checked to be AF_INET above.
        const in_addr addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        if (IsLoopback(addr))
            continue;
        address = AddressText(addr);
        found = !address.empty();
    }
    freeifaddrs(list);
    return found;
}

bool ParseHex(const std::string& text, unsigned long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // errno is cleared first so an overflow shows as ERANGE. The whole text must be consumed:
    // "0003" parses, while the header word "Flags" stops at 'l' and fails.
    value = std::strtoul(text.c_str(), &end, 16);
    return errno == 0 && end && *end == '\0';
}

} // namespace

std::string DefaultRouteInterface(const std::string& RouteTable)
{
    std::istringstream lines(RouteTable);
    std::string line;
    std::string best;
    unsigned long bestMetric = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        // Skips any line with fewer than the eight leading fields Iface, Destination, Gateway,
        // Flags, RefCnt, Use, Metric and Mask.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask))
            continue;
        unsigned long dest = 0, flagBits = 0, maskBits = 0, metricValue = 0;
        if (!ParseHex(destination, dest) || !ParseHex(flags, flagBits) || !ParseHex(mask, maskBits))
            continue; // the header line, or a line that is not a route
        char* end = nullptr;
        metricValue = std::strtoul(metric.c_str(), &end, 10);
        if (metric.empty() || *end != '\0')
            continue;
        const unsigned long RouteUp = 0x0001;
        // Keeps only default routes, with destination and mask both 0, and with the up bit set.
        // For example, "eth0 00000000 0101A8C0 0003 0 0 100 00000000" passes: flags 3 include
        // 0x0001, and its metric is 100.
        if (dest != 0 || maskBits != 0 || !(flagBits & RouteUp))
            continue;
        // The strict less-than keeps the first of equal metrics. With wlan0 at 600 listed before
        // eth0 at 100, eth0 wins.
        if (best.empty() || metricValue < bestMetric) {
            best = iface;
            bestMetric = metricValue;
        }
    }
    return best;
}

void GetLocalIP(std::string& IPAddress)
{
    std::string hostName;
    std::string address;
    if (ReadHostName(hostName) && !hostName.empty() && HostEntryAddress(hostName, address)) {
        IPAddress = address;
        return;
    }
    // If the file cannot be opened, the copy reads nothing and the table stays empty, so no
    // interface is found and IPAddress stays unchanged.
    std::ifstream routeFile("/proc/net/route");
    std::stringstream table;
    table << routeFile.rdbuf();
    const std::string iface = DefaultRouteInterface(table.str());
    if (!iface.empty() && InterfaceAddress(iface, address))
        IPAddress = address;
}

void GetLocalNames(std::string& UserName, std::string& ComputerName)
{
    // Each name is read on its own, so a user without a passwd entry still
    // gets the computer name shown; the message appears once.
    bool ok = true;
    // One buffer serves both reads; each reader assigns only on success, and each output is set
    // right after its own read.
    std::string name;
    if (ReadUserName(name))
        UserName = name;
    else
        ok = false;
    if (ReadHostName(name))
        ComputerName = name;
    else
        ok = false;
    if (!ok)
        Application().ShowMessage("Can not get Local Name !");
}

std::string LocalIPAddress()
{
    // Starts empty so that a failed lookup returns an empty text.
    std::string address;
    GetLocalIP(address);
    return address;
}
