// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/varno-exporter/BoundedServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connections accepted in one go before the others get their turn.
constexpr int AcceptBatch = 64;
// Descriptors kept free for the program's own files (block, lock, history).
constexpr std::size_t SpareFds = 64;
// When the process has no descriptor left, accepting waits this long.
constexpr milliseconds AcceptPause{100};

void Address(const sockaddr_storage& a, std::string& Ip, int& Port)
{
    char text[INET6_ADDRSTRLEN] = {};
    Port = 0;
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        Port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        Port = ntohs(in->sin6_port);
    }
    Ip = text;
    // An IPv4 client of a dual-stack socket is the same peer as over IPv4.
    if (Ip.rfind("::ffff:", 0) == 0 && Ip.find('.') != std::string::npos)
        Ip.erase(0, 7);
}

// The end of the request head in Text (after its blank line), searching
// from From; npos while it has not come.
std::size_t HeadEnd(const std::string& Text, std::size_t From)
{
    for (std::size_t i = From; i < Text.size(); ++i) {
        if (Text[i] != '\n')
            continue;
        if (i >= 1 && Text[i - 1] == '\n')
            return i + 1;
        if (i >= 3 && Text.compare(i - 3, 3, "\r\n\r") == 0)
            return i + 1;
    }
    return std::string::npos;
}

// One request head, read and answered in memory: the library parses and
// routes as it would on a socket, and what it writes is kept for the loop.
class TMemoryStream : public httplib::Stream {
public:
    TMemoryStream(const std::string& Head, std::string PeerIp, int PeerPort, std::string LocalIp, int LocalPort)
        : FHead(Head), FPeerIp(std::move(PeerIp)), FPeerPort(PeerPort), FLocalIp(std::move(LocalIp)),
          FLocalPort(LocalPort)
    {
    }
    bool is_readable() const override { return FNext < FHead.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        const std::size_t n = std::min(size, FHead.size() - FNext);
        std::memcpy(ptr, FHead.data() + FNext, n);
        FNext += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        FOut.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = FPeerIp;
        port = FPeerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = FLocalIp;
        port = FLocalPort;
    }
    // The socket belongs to the loop; nothing here may touch it.
    socket_t socket() const override { return INVALID_SOCKET; }
    std::string& Output() { return FOut; }

private:
    const std::string& FHead;
    std::size_t FNext = 0;
    std::string FPeerIp;
    int FPeerPort;
    std::string FLocalIp;
    int FLocalPort;
    std::string FOut;
};

} // namespace

struct TBoundedServer::TConnection {
    enum class TState { Reading, Working, Writing };
    std::uint64_t Id = 0;
    int Fd = -1;
    std::string PeerIp;
    int PeerPort = 0;
    TState State = TState::Reading;
    std::string In;  // received, not yet handed to a worker
    std::string Out; // the answer being sent
    std::size_t Sent = 0;
    bool CloseAfter = false;
    // It has been through a poll: it had its chance to send a request. Only
    // such a connection makes room for a newer one.
    bool Polled = false;
    std::size_t Served = 0;
    Clock::time_point FirstByteBy, RequestBy, WriteBy;

    // Waits for the next request: its first byte within FirstMs, all of its
    // head within RequestMs.
    void AwaitRequest(int FirstMs)
    {
        State = TState::Reading;
        const auto now = Clock::now();
        FirstByteBy = now + milliseconds(FirstMs);
        RequestBy = now + milliseconds(RequestMs);
    }
    Clock::time_point Deadline() const
    {
        if (State == TState::Writing)
            return WriteBy;
        return In.empty() ? std::min(FirstByteBy, RequestBy) : RequestBy;
    }
};

TBoundedServer::TBoundedServer()
{
    FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // What the library's Keep-Alive header tells the client.
    set_keep_alive_max_count(RequestsPerConnection);
    set_keep_alive_timeout(KeepAliveMs / 1000);
}

TBoundedServer::~TBoundedServer()
{
    for (auto& [id, c] : FConnections)
        close(c->Fd);
    if (FListenFd >= 0)
        close(FListenFd);
    if (FWakeFd >= 0)
        close(FWakeFd);
}

bool TBoundedServer::Listen(const std::string& Host, int Port, std::string& Problem)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &hints, &found); rc != 0) {
        Problem = gai_strerror(rc);
        return false;
    }
    Problem = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Problem = std::strerror(errno);
            continue;
        }
        // SO_REUSEADDR only: a restart binds at once, but no other socket,
        // not even one of the same user's, may listen on the port beside
        // this one (SO_REUSEPORT, which the library would set, lets it).
        const int yes = 1, no = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            freeaddrinfo(found);
            std::string ignored;
            return Adopt(fd, ignored);
        }
        Problem = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    return false;
}

bool TBoundedServer::Adopt(int ListeningFd, std::string& Problem)
{
    int listening = 0, type = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(ListeningFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
        (length = sizeof type, getsockopt(ListeningFd, SOL_SOCKET, SO_TYPE, &type, &length)) != 0 ||
        type != SOCK_STREAM) {
        Problem = "the socket handed over is not a listening TCP socket";
        return false;
    }
    fcntl(ListeningFd, F_SETFL, fcntl(ListeningFd, F_GETFL) | O_NONBLOCK);
    fcntl(ListeningFd, F_SETFD, FD_CLOEXEC);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    getsockname(ListeningFd, reinterpret_cast<sockaddr*>(&local), &size);
    Address(local, FLocalIp, FPort);
    FListenFd = ListeningFd;
    return true;
}

void TBoundedServer::Stop()
{
    FStopping = true;
    Wake();
}

void TBoundedServer::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(FWakeFd, &one, sizeof one);
}

bool TBoundedServer::Serve()
{
    if (FListenFd < 0 || FWakeFd < 0)
        return false;
    // Room for every connection: the usual soft limit (1024) would not
    // leave it, the hard one does.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = MaxConnections + SpareFds;
        if (files.rlim_cur < wanted) {
            files.rlim_cur = std::min(files.rlim_max, wanted);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        FLimit = files.rlim_cur > 2 * SpareFds ? std::min<std::size_t>(MaxConnections, files.rlim_cur - SpareFds)
                                               : PerPeer;
    }
    {
        std::lock_guard<std::mutex> hold(FMutex);
        FWorkersEnd = false;
    }
    for (int i = 0; i < Workers; ++i)
        FWorkers.emplace_back([this] { Work(); });

    std::vector<pollfd> polled;
    std::vector<std::uint64_t> ids;
    while (!FStopping && !FFailed) {
        polled.clear();
        ids.clear();
        polled.push_back({FWakeFd, POLLIN, 0});
        const auto now = Clock::now();
        const bool accepting = now >= FAcceptPausedUntil;
        polled.push_back({accepting ? FListenFd : -1, POLLIN, 0});
        Clock::time_point next = now + std::chrono::seconds(1);
        if (!accepting)
            next = std::min(next, FAcceptPausedUntil);
        for (auto& [id, c] : FConnections) {
            if (c->State == TConnection::TState::Working)
                continue;
            polled.push_back({c->Fd, short(c->State == TConnection::TState::Reading ? POLLIN : POLLOUT), 0});
            ids.push_back(id);
            next = std::min(next, c->Deadline());
        }
        const auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
        if (poll(polled.data(), polled.size(), int(std::max<long long>(0, wait))) < 0) {
            if (errno == EINTR)
                continue;
            FFailed = true;
            break;
        }
        if (polled[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = read(FWakeFd, &count, sizeof count);
            Answered();
        }
        if (polled[1].revents & (POLLERR | POLLNVAL)) {
            FFailed = true;
            break;
        }
        // Connections that sent something are read before new ones come in:
        // a request that has arrived is never made room for.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!polled[i + 2].revents)
                continue;
            const auto c = FConnections.find(ids[i]);
            if (c == FConnections.end())
                continue; // made room for a newer one meanwhile
            if (c->second->State == TConnection::TState::Reading)
                Read(*c->second);
            else if (c->second->State == TConnection::TState::Writing)
                Write(*c->second);
        }
        if (polled[1].revents & POLLIN)
            Accept();
        for (std::uint64_t id : ids)
            if (const auto c = FConnections.find(id); c != FConnections.end())
                c->second->Polled = true;
        const auto later = Clock::now();
        std::vector<std::uint64_t> late;
        for (const auto& [id, c] : FConnections)
            if (c->State != TConnection::TState::Working && later >= c->Deadline())
                late.push_back(id);
        for (std::uint64_t id : late)
            Drop(id);
    }

    {
        std::lock_guard<std::mutex> hold(FMutex);
        FWorkersEnd = true;
        FJobs.clear();
    }
    FJobReady.notify_all();
    for (std::thread& t : FWorkers)
        t.join();
    FWorkers.clear();
    while (!FConnections.empty())
        Drop(FConnections.begin()->first);
    return !FFailed;
}

void TBoundedServer::Accept()
{
    for (int i = 0; i < AcceptBatch; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            std::string ip;
            int port = 0;
            Address(peer, ip, port);
            const std::uint64_t id = FNextId++;
            auto c = std::make_unique<TConnection>();
            c->Id = id;
            c->Fd = fd;
            c->PeerIp = ip;
            c->PeerPort = port;
            c->AwaitRequest(FirstByteMs);
            // A peer at its limit gives up its oldest waiting connection
            // (one that had its chance to send a request), so a new one
            // always gets its chance, however fast the peer opens more; the
            // busiest peer does so when all places are taken, and only when
            // none can be made is the new one refused.
            const auto peer = FPerPeer.find(ip);
            if (peer != FPerPeer.end() && peer->second >= PerPeer)
                Evict(&ip);
            if (FConnections.size() >= FLimit && !Evict(nullptr)) {
                close(fd);
                continue;
            }
            ++FPerPeer[ip];
            FConnections.emplace(id, std::move(c));
            continue;
        }
        switch (errno) {
        case EAGAIN: return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            if (!Evict(nullptr)) {
                FAcceptPausedUntil = Clock::now() + AcceptPause;
                return;
            }
            continue;
        default: FFailed = true; return;
        }
    }
}

bool TBoundedServer::Evict(const std::string* Peer)
{
    const std::string* peer = Peer;
    if (!peer) {
        std::size_t most = 0;
        for (const auto& [ip, count] : FPerPeer)
            if (count > most) {
                most = count;
                peer = &ip;
            }
    }
    for (int pass = 0; pass < 2; ++pass) {
        // Oldest first: the lowest id.
        for (const auto& [id, c] : FConnections) {
            if (c->State != TConnection::TState::Reading || !c->Polled || (peer && c->PeerIp != *peer))
                continue;
            Drop(id);
            return true;
        }
        // The busiest peer has nothing waiting: any peer's oldest.
        if (Peer)
            return false;
        peer = nullptr;
    }
    return false;
}

void TBoundedServer::Read(TConnection& C)
{
    char buffer[16384];
    const std::size_t room = MaxRequestBytes - std::min(MaxRequestBytes, C.In.size());
    const ssize_t n = recv(C.Fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Drop(C.Id);
        return;
    }
    const std::size_t from = C.In.size() >= 3 ? C.In.size() - 3 : 0;
    C.In.append(buffer, std::size_t(n));
    if (HeadEnd(C.In, from) != std::string::npos || C.In.size() >= MaxRequestBytes)
        Dispatch(C);
}

void TBoundedServer::Dispatch(TConnection& C)
{
    const std::size_t end = HeadEnd(C.In, 0);
    TJob job{C.Id, {}, C.PeerIp, C.PeerPort, false};
    if (end == std::string::npos) {
        // Too long: the library answers 414 or 400 from what came, and the
        // rest of the connection is not worth reading.
        job.Head = std::move(C.In);
        C.In.clear();
        job.Close = true;
    } else {
        job.Head = C.In.substr(0, end);
        C.In.erase(0, end);
        job.Close = C.Served + 1 >= RequestsPerConnection;
    }
    C.State = TConnection::TState::Working;
    {
        std::lock_guard<std::mutex> hold(FMutex);
        FJobs.push_back(std::move(job));
    }
    FJobReady.notify_one();
}

void TBoundedServer::Work()
{
    for (;;) {
        TJob job;
        {
            std::unique_lock<std::mutex> hold(FMutex);
            FJobReady.wait(hold, [this] { return FWorkersEnd || !FJobs.empty(); });
            if (FWorkersEnd)
                return;
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        TAnswer answer = Answer(job);
        {
            std::lock_guard<std::mutex> hold(FMutex);
            FAnswers.push_back(std::move(answer));
        }
        Wake();
    }
}

TBoundedServer::TAnswer TBoundedServer::Answer(const TJob& Job)
{
    TMemoryStream stream(Job.Head, Job.PeerIp, Job.PeerPort, FLocalIp, FPort);
    bool parsed = false, body = false, closed = false;
    const bool ok = process_request(stream, Job.Close, closed, [&](httplib::Request& req) {
        parsed = true;
        // GET and HEAD come without a body; a body announced is not read,
        // so nothing after it on the connection can be trusted as a request.
        body = req.has_header("Transfer-Encoding") ||
               (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    });
    return {Job.Id, std::move(stream.Output()), Job.Close || closed || !ok || !parsed || body};
}

void TBoundedServer::Answered()
{
    std::vector<TAnswer> answers;
    {
        std::lock_guard<std::mutex> hold(FMutex);
        answers.swap(FAnswers);
    }
    for (TAnswer& a : answers) {
        const auto c = FConnections.find(a.Id);
        if (c == FConnections.end())
            continue;
        TConnection& conn = *c->second;
        conn.Out = std::move(a.Bytes);
        conn.Sent = 0;
        conn.CloseAfter = a.Close;
        conn.State = TConnection::TState::Writing;
        conn.WriteBy = Clock::now() + milliseconds(WriteMs);
        Write(conn);
    }
}

void TBoundedServer::Write(TConnection& C)
{
    while (C.Sent < C.Out.size()) {
        const ssize_t n = send(C.Fd, C.Out.data() + C.Sent, C.Out.size() - C.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            Drop(C.Id);
            return;
        }
        C.Sent += std::size_t(n);
    }
    if (C.CloseAfter) {
        shutdown(C.Fd, SHUT_WR);
        Drop(C.Id);
        return;
    }
    ++C.Served;
    C.Out.clear();
    C.Sent = 0;
    C.AwaitRequest(KeepAliveMs);
    // A request sent behind the last one (pipelining) may be here whole.
    if (HeadEnd(C.In, 0) != std::string::npos)
        Dispatch(C);
}

void TBoundedServer::Drop(std::uint64_t Id)
{
    const auto c = FConnections.find(Id);
    if (c == FConnections.end())
        return;
    close(c->second->Fd);
    const auto peer = FPerPeer.find(c->second->PeerIp);
    if (peer != FPerPeer.end() && --peer->second == 0)
        FPerPeer.erase(peer);
    FConnections.erase(c);
}
