// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// cpp-httplib's request parsing, routing and responses behind a front of
// our own that no client can stall.
//
// The library's server gives each connection a thread for as long as the
// connection lasts: 8 idle connections delayed scrapes by seconds, and 500
// made every scrape time out. Here one thread holds every connection in a
// poll loop and reads requests without waiting on any of them; only a
// complete request head goes to a worker, which answers it from memory, and
// the loop sends the answer as the client takes it. So a worker never waits
// on a client. A connection must send its first byte within FirstByteMs and
// its whole request within RequestMs. Beyond PerPeer connections from one
// address (on loopback every local user is one address), the oldest of its
// waiting connections that had a chance to send makes room for each new
// one: a flood from one address cannot keep a scrape out, and holds at most
// PerPeer waiting connections and those of one round of accepts.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TBoundedServer : public httplib::Server {
public:
    static constexpr std::size_t MaxRequestBytes = 64 * 1024;
    static constexpr int FirstByteMs = 2000;
    static constexpr int KeepAliveMs = 5000;
    static constexpr int RequestMs = 10000;
    static constexpr int WriteMs = 5000;
    static constexpr std::size_t PerPeer = 32;
    static constexpr std::size_t MaxConnections = 1024;
    static constexpr int Workers = 4;
    static constexpr std::size_t RequestsPerConnection = 100;

    TBoundedServer();
    ~TBoundedServer() override;

    // Listens on Host:Port (port 0: any free one). On failure returns false
    // with the reason in Problem.
    bool Listen(const std::string& Host, int Port, std::string& Problem);
    // Serves a socket that is listening already (handed over by systemd).
    bool Adopt(int ListeningFd, std::string& Problem);
    int Port() const { return FPort; }

    // Serves until Stop(); false when accepting failed for good.
    bool Serve();
    // From any thread.
    void Stop();

private:
    struct TConnection;
    struct TJob {
        std::uint64_t Id;
        std::string Head;
        std::string PeerIp;
        int PeerPort;
        bool Close;
    };
    struct TAnswer {
        std::uint64_t Id;
        std::string Bytes;
        bool Close;
    };

    void Work();
    TAnswer Answer(const TJob& Job);
    void Accept();
    void Admit(int Fd);
    void Read(TConnection& C);
    void Write(TConnection& C);
    void Dispatch(TConnection& C);
    void Answered();
    void Drop(std::uint64_t Id);
    bool Evict(const std::string* Peer);
    void Wake();

    int FListenFd = -1;
    int FWakeFd = -1;
    int FPort = 0;
    std::string FLocalIp;
    std::size_t FLimit = MaxConnections;
    std::uint64_t FNextId = 1;
    std::map<std::uint64_t, std::unique_ptr<TConnection>> FConnections;
    std::map<std::string, std::size_t> FPerPeer;
    bool FFailed = false;
    std::chrono::steady_clock::time_point FAcceptPausedUntil;
    std::atomic<bool> FStopping = false;

    std::mutex FMutex;
    std::condition_variable FJobReady;
    std::deque<TJob> FJobs;
    std::vector<TAnswer> FAnswers;
    bool FWorkersEnd = false;
    std::vector<std::thread> FWorkers;
};
