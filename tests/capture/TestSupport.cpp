// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

#include "platform/Threads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace captest {

namespace {

// Builds the message from errno, so it must be called straight after the failing call, before
// anything else can overwrite errno.
void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Port 0 lets bind choose a free port, which BoundPort then reads back; all fields are in network
// byte order.
sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads back the port the kernel gave the socket after bind or connect, turned back into host byte
// order.
std::uint16_t BoundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    Check(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
    return ntohs(a.sin_port);
}

} // namespace

TOnCaptureEvent TCaptureLog::Handler()
{
    // The lambda holds this, so the log must outlive any capture that delivers to it. Only caplen
    // bytes are copied, because frame is read only while the delivery runs.
    return [this](TObject* sender, PPCAP_PKTHDR header, PETHERNET_HDR frame) {
        TCapturedPacket p;
        p.Sender = sender;
        p.CapLen = header->caplen;
        p.Len = header->len;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
        p.Bytes.assign(bytes, bytes + header->caplen);
        p.Thread = std::this_thread::get_id();
        p.OnMainThread = MainThread::IsCurrent();
        {
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(p));
        }
        // The count rises only after the packet is stored, so a waiter that sees Count() >= n
        // finds at least n entries in Packets().
        count_.fetch_add(1);
        MainThread::Notify();
    };
}

size_t TCaptureLog::Count() const { return count_.load(); }

// Returns a copy taken under the lock, so the caller can read it while deliveries keep arriving.
std::vector<TCapturedPacket> TCaptureLog::Packets() const
{
    std::lock_guard lock(mutex_);
    return packets_;
}

bool TCaptureLog::WaitFor(size_t count, int timeoutMs) const
{
    // The predicate is checked again on each wake-up that the handler's Notify causes; the result
    // is WaitUntil's own.
    return MainThread::WaitUntil([&] { return Count() >= count; }, timeoutMs);
}

TWatchdog::TWatchdog(int timeoutMs, std::string what)
{
    // what is moved into the thread, which owns its copy. With the done_ predicate, a spurious
    // wake-up cannot end the wait early. On time-out, _Exit ends the process at once, without
    // destructors or atexit handlers.
    thread_ = std::thread([this, timeoutMs, what = std::move(what)] {
        std::unique_lock lock(mutex_);
        if (!dismissed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: %s (still waiting after %d ms)\n", what.c_str(), timeoutMs);
            std::fflush(stderr);
            std::_Exit(1);
        }
    });
}

TWatchdog::~TWatchdog()
{
    {
        // done_ is set under the mutex before notifying, so the thread cannot check it and then
        // miss the wake-up.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    dismissed_.notify_all();
    thread_.join();
}

// Byte i is i mod 256: for size 258 the data ends 254, 255, 0, 1.
std::vector<std::uint8_t> Pattern(size_t size)
{
    std::vector<std::uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = std::uint8_t(i);
    return v;
}

TUdpSocket::TUdpSocket()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(fd_ >= 0, "socket");
    sockaddr_in a = Loopback(0);
    Check(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    port_ = BoundPort(fd_);
}

TUdpSocket::~TUdpSocket() { close(fd_); }

void TUdpSocket::SendTo(std::uint16_t port, size_t size) const
{
    const auto payload = Pattern(size);
    sockaddr_in a = Loopback(port);
    // A partial send counts as a failure and throws.
    Check(sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
              ssize_t(size),
          "sendto");
}

TTcpPair::TTcpPair()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener_ >= 0, "socket");
    sockaddr_in a = Loopback(0);
    Check(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    // A backlog of 1 is enough for the single client that Connect makes.
    Check(listen(listener_, 1) == 0, "listen");
    serverPort_ = BoundPort(listener_);
}

TTcpPair::~TTcpPair()
{
    // Only descriptors that were opened are closed, so destroying the pair before Connect closes
    // just the listener.
    for (int fd : {server_, client_, listener_})
        if (fd >= 0)
            close(fd);
}

void TTcpPair::Connect()
{
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(client_ >= 0, "socket");
    sockaddr_in a = Loopback(serverPort_);
    // On loopback, connect completes against the listen backlog, so calling accept afterwards in
    // the same thread does not block forever.
    Check(connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
    clientPort_ = BoundPort(client_);
    server_ = accept(listener_, nullptr, nullptr);
    Check(server_ >= 0, "accept");
}

void TTcpPair::ClientSend(size_t size)
{
    const auto payload = Pattern(size);
    Check(send(client_, payload.data(), payload.size(), 0) == ssize_t(size), "send");
    std::vector<std::uint8_t> in(size);
    size_t got = 0;
    // recv may return fewer bytes than asked for, so it loops; a return of 0 (peer closed) or -1
    // throws.
    while (got < size) {
        const ssize_t n = recv(server_, in.data() + got, size - got, 0);
        Check(n > 0, "recv");
        got += size_t(n);
    }
}

int Run(const std::string& command)
{
    const int status = std::system(command.c_str());
    // -1 covers both a shell that could not start and a command ended by a signal.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string UniqueIfName(const std::string& prefix)
{
    static std::atomic<int> serial{0};
    // With a 3-letter prefix and a pid of at most 7 digits, the name is at most 11 characters. The
    // letter cycles after 26 calls, so the 27th name repeats the first.
    return prefix + std::to_string(getpid()) + char('a' + serial.fetch_add(1) % 26);
}

TVethPair::TVethPair() : a_(UniqueIfName("vsn")), b_(UniqueIfName("vsn"))
{
    // created_ stays true only if the pair was added and both ends came up.
    created_ = Run("ip link add " + a_ + " type veth peer name " + b_ + " 2>/dev/null") == 0;
    if (created_)
        created_ = Run("ip link set " + a_ + " up && ip link set " + b_ + " up") == 0;
}

TVethPair::~TVethPair() { Delete(); }

bool TVethPair::Delete()
{
    // Index 0 means the interface is already gone, which counts as success. This lets the
    // destructor do nothing after an explicit Delete.
    if (if_nametoindex(a_.c_str()) == 0)
        return true;
    return Run("ip link del " + a_ + " 2>/dev/null") == 0;
}

bool TVethPair::SendFromB(const std::vector<std::uint8_t>& frame) const
{
    // With protocol 0 the packet socket can send but receives nothing. Without raw-socket
    // privilege, socket fails and this returns false.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex(b_.c_str()));
    to.sll_halen = ETH_ALEN;
    // The link-layer destination is taken from the frame's first six bytes, its destination MAC.
    std::memcpy(to.sll_addr, frame.data(), ETH_ALEN);
    const bool ok = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    ssize_t(frame.size());
    close(fd);
    return ok;
}

TTunInterface::TTunInterface() : name_(UniqueIfName("tsn"))
{
    created_ = Run("ip tuntap add mode tun name " + name_ + " 2>/dev/null") == 0;
    if (created_)
        created_ = Run("ip link set " + name_ + " up") == 0;
}

bool TTunInterface::Write(const std::vector<std::uint8_t>& packet)
{
    // Attaches on the first call and keeps fd_ for later writes. If attaching fails, fd_ is -1
    // again, so the next call retries.
    if (fd_ < 0 && created_) {
        // Attaching to the interface the test created: no packet
        // information header, the written bytes are the IP packet.
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request{};
        std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &request) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    return fd_ >= 0 && ::write(fd_, packet.data(), packet.size()) == ssize_t(packet.size());
}

bool TTunInterface::SetLinkType(unsigned short ArpHardwareType)
{
    // The kernel accepts TUNSETLINK only while the interface is down.
    if (!created_ || Run("ip link set " + name_ + " down") != 0)
        return false;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    const bool set = fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) == 0 &&
                     ::ioctl(fd, TUNSETLINK, (unsigned long)ArpHardwareType) == 0;
    if (fd >= 0)
        ::close(fd);
    // The interface is brought up again even when setting the link type failed; the result is true
    // only if both succeeded.
    return Run("ip link set " + name_ + " up") == 0 && set;
}

TTunInterface::~TTunInterface()
{
    // Closes the attached descriptor before deleting the interface.
    if (fd_ >= 0)
        ::close(fd_);
    if (if_nametoindex(name_.c_str()) != 0)
        Run("ip tuntap del mode tun name " + name_ + " 2>/dev/null");
}

TTempDir::TTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "varno-capture-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern holds the created path
    // afterwards.
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

TTempDir::~TTempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // If the file cannot be opened, nothing is inserted and the result is the empty string.
    s << in.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    // trunc replaces any old contents, and binary writes the bytes unchanged, embedded NULs
    // included.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string LibpcapCompileError(const std::string& expression)
{
    // A dead handle needs no device. It compiles for the Ethernet link type with snapshot length
    // 1600, optimisation on and the netmask unknown. On success the result is the empty string and
    // the program is freed.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 1600);
    bpf_program program{};
    std::string text;
    if (pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0)
        text = pcap_geterr(dead);
    else
        pcap_freecode(&program);
    pcap_close(dead);
    return text;
}

} // namespace captest
