#include "tools/varno-exporter/BoundedServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Waits until Fd is ready for Events, at most Ms milliseconds.
bool Ready(int Fd, short Events, long Ms)
{
    pollfd p{Fd, Events, 0};
    int r;
    do
        r = poll(&p, 1, int(std::max(0L, Ms)));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

void Address(int Fd, bool Peer, std::string& Ip, int& Port)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    Ip.clear();
    Port = 0;
    if ((Peer ? getpeername(Fd, reinterpret_cast<sockaddr*>(&a), &length)
              : getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &length)) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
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
}

// The connection as the library reads and writes it, with each request's
// allowance of bytes and time.
class TBoundedStream : public httplib::Stream {
public:
    TBoundedStream(int Fd, long ReadMs, long WriteMs) : FFd(Fd), FReadMs(ReadMs), FWriteMs(WriteMs) {}

    // A new request begins: a full allowance again.
    void NextRequest()
    {
        FLeft = TBoundedServer::MaxRequestBytes;
        FDeadline = Clock::now() + std::chrono::seconds(TBoundedServer::RequestSeconds);
    }

    bool Buffered() const { return FNext < FEnd; }
    // The request used up its bytes or its time: what follows on the
    // connection is not worth reading.
    bool Spent() const { return FLeft == 0 || Clock::now() >= FDeadline; }

    bool is_readable() const override { return FNext < FEnd || Ready(FFd, POLLIN, WaitMs(FReadMs)); }
    bool is_writable() const override { return Ready(FFd, POLLOUT, FWriteMs); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (FLeft == 0 || size == 0)
            return -1;
        if (FNext == FEnd) {
            if (!Ready(FFd, POLLIN, WaitMs(FReadMs)))
                return -1;
            ssize_t n;
            do
                n = recv(FFd, FBuffer, sizeof FBuffer, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            FNext = FBuffer;
            FEnd = FBuffer + n;
        }
        const size_t n = std::min({size, size_t(FEnd - FNext), FLeft});
        std::copy(FNext, FNext + n, ptr);
        FNext += n;
        FLeft -= n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!Ready(FFd, POLLOUT, FWriteMs))
            return -1;
        ssize_t n;
        do
            n = send(FFd, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(FFd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(FFd, false, ip, port); }
    socket_t socket() const override { return FFd; }

private:
    // A wait never runs past the request's deadline.
    long WaitMs(long Ms) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - Clock::now()).count();
        return std::min(Ms, long(left));
    }

    int FFd;
    long FReadMs;
    long FWriteMs;
    size_t FLeft = 0;
    Clock::time_point FDeadline;
    char FBuffer[4096];
    char* FNext = FBuffer;
    char* FEnd = FBuffer;
};

} // namespace

// The library's own loop over the requests of one connection, each one
// read through the bounded stream.
bool TBoundedServer::process_and_close_socket(socket_t sock)
{
    TBoundedStream stream(sock, long(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          long(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        // An idle connection waits for its next request no longer than
        // the keep-alive time-out.
        if (!stream.Buffered() && !Ready(sock, POLLIN, long(keep_alive_timeout_sec_) * 1000))
            break;
        stream.NextRequest();
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed || stream.Spent())
            break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}
