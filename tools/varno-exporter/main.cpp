// SPDX-License-Identifier: GPL-3.0-or-later
// varno-exporter: serves GET /metrics in Prometheus's text format, read from
// the shared counters block at every scrape, so that a fleet of machines
// running Varno Tray is watched by a Prometheus server.
//
// The block is held and locked only to copy it; formatting and sending
// happen on the copy. A scrape must send the user's token (a file of the
// user's own beside the settings): other local users may connect, but not
// read the counts. Requests are parsed by cpp-httplib behind a front that
// no client can stall (BoundedServer.h).
//
// Exit status: 0 ended by SIGTERM, SIGINT or SIGHUP, 1 the address cannot be
// listened on, 2 bad command line, 3 the token file cannot be used.

#include "exporter/BlockCopy.h"
#include "exporter/MetricsText.h"
#include "exporter/QuotaFigures.h"
#include "exporter/ScrapeToken.h"
#include "platform/Printable.h"
#include "platform/ProgramFiles.h"
#include "platform/SysUtils.h"
#include "settings/TraySettings.h"
#include "tools/varno-exporter/BoundedServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>
#include <thread>

namespace {

const char* const Program = "varno-exporter";
// 9100 to 9999, Prometheus's list of exporters' ports, is taken in full.
constexpr int DefaultPort = 18073;
// The tray holds the lock for microseconds; 11 attempts of 200 ms stay well
// inside Prometheus's default scrape time-out of 10 s.
constexpr int LockTimeoutMs = 200;
// Only GET and HEAD are served, and they carry no body.
constexpr size_t MaxBody = 4096;
// Scrapes refused for want of the token are told at most this often.
constexpr auto RefusalReportInterval = std::chrono::minutes(1);
// The first file descriptor systemd hands over in socket activation.
constexpr int ActivatedFd = 3;

enum ExitStatus { ExitOk = 0, ExitNoListen = 1, ExitUsage = 2, ExitToken = 3 };

struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = DefaultPort;
    std::string MapName = "VarnoTray";
    std::string RangesFile;  // empty: the tray's
    std::string HistoryFile; // empty: the tray's
    std::string TokenFile;   // empty: beside the settings
};

void PrintUsage(FILE* out)
{
    std::fprintf(out,
                 "Usage: varno-exporter [--listen ADDRESS:PORT] [--map NAME] [--ranges FILE] [--history FILE]\n"
                 "                      [--token-file FILE]\n"
                 "Serves the Varno Tray counters at http://ADDRESS:PORT/metrics for Prometheus.\n"
                 "\n"
                 "  --listen ADDRESS:PORT  where to listen (127.0.0.1:%d); [ADDRESS]:PORT for IPv6,\n"
                 "                         port 0 for any free port\n"
                 "  --map NAME             read the block NAME instead of \"VarnoTray\"\n"
                 "  --ranges FILE          the ranges file whose monthly quotas are shown\n"
                 "                         (the tray's: \"Allow Ranges File\" of VarnoTray.ini)\n"
                 "  --history FILE         the history file the quotas' use is read from (the tray's)\n"
                 "  --token-file FILE      the token scrapes must send (%s beside the\n"
                 "                         settings; made at the first start)\n"
                 "\n"
                 "Exit status: 0 ended by a signal, 1 cannot listen, 2 usage, 3 the token file cannot be used.\n",
                 DefaultPort, ScrapeTokenFileName);
}

bool ParseListen(std::string_view text, TOptions& options)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view port = text.substr(colon + 1);
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || value > 65535)
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return false;
    options.Host = std::string(host);
    options.Port = value;
    return true;
}

// Returns -1 when the options are fine, else the exit status.
int ParseOptions(int argc, char** argv, TOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintUsage(stdout);
            return ExitOk;
        }
        if (arg != "--listen" && arg != "--map" && arg != "--ranges" && arg != "--history" && arg != "--token-file") {
            std::fprintf(stderr, "%s: unknown option '%s'\n", Program, PrintableText(arg).c_str());
            PrintUsage(stderr);
            return ExitUsage;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", Program, argv[i]);
            return ExitUsage;
        }
        const std::string value = argv[++i];
        if (value.empty()) {
            std::fprintf(stderr, "%s: %s: the value is empty\n", Program, argv[i - 1]);
            return ExitUsage;
        }
        if (arg == "--listen") {
            if (!ParseListen(value, options)) {
                std::fprintf(stderr, "%s: --listen: '%s' is not ADDRESS:PORT\n", Program,
                             PrintableText(value).c_str());
                return ExitUsage;
            }
        } else if (arg == "--map") {
            options.MapName = value;
        } else if (arg == "--ranges") {
            options.RangesFile = value;
        } else if (arg == "--token-file") {
            options.TokenFile = value;
        } else {
            options.HistoryFile = value;
        }
    }
    return -1;
}

// Says on standard error (the journal, under systemd) when reading the
// block starts failing and when it works again, not at every scrape.
class TStateReport {
public:
    void Note(const TBlockCopy& copy, const std::string& mapName)
    {
        std::string problem;
        switch (copy.State) {
        case TBlockCopy::TState::Copied: break;
        case TBlockCopy::TState::NoBlock:
            problem = TSharedMemoryMap::NoBlockText(mapName);
            break;
        default: problem = copy.Problem;
        }
        std::lock_guard<std::mutex> hold(FMutex);
        if (problem == FLast)
            return;
        if (problem.empty())
            std::fprintf(stderr, "%s: reading the counters block \"%s\"\n", Program, PrintableText(mapName).c_str());
        else
            std::fprintf(stderr, "%s: %s\n", Program, PrintableText(problem).c_str());
        FLast = problem;
    }

private:
    std::mutex FMutex;
    std::string FLast = "-";
};

// Says on standard error that scrapes come without the right token (a
// Prometheus not yet given it, or someone else), at most once a minute.
class TRefusalReport {
public:
    explicit TRefusalReport(std::string TokenFile) : FTokenFile(std::move(TokenFile)) {}
    void Note(const std::string& Peer)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(FMutex);
        ++FCount;
        if (FReported && now - FLast < RefusalReportInterval)
            return;
        std::fprintf(stderr,
                     "%s: refused %lu scrape(s) without the token of %s, the last from %s; Prometheus sends it with "
                     "authorization: credentials_file\n",
                     Program, FCount, PrintableText(FTokenFile).c_str(), PrintableText(Peer).c_str());
        FCount = 0;
        FLast = now;
        FReported = true;
    }

private:
    std::string FTokenFile;
    std::mutex FMutex;
    unsigned long FCount = 0;
    std::chrono::steady_clock::time_point FLast;
    bool FReported = false;
};

// The listening socket systemd passed (socket activation), or -1. It binds
// for the program, so a port below 1024 that no other user can take first
// needs no privilege here.
int ActivationSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    const bool ours = pid && fds && std::string(pid) == std::to_string(getpid()) && std::string(fds) == "1";
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return ours ? ActivatedFd : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Nothing this program runs may gain privileges; it needs none.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

    TOptions options;
    if (const int status = ParseOptions(argc, argv, options); status >= 0)
        return status;
    const TProgramFiles files = ProgramFiles();
    // The tray's ranges file; a settings file it cannot read is the tray's
    // to report, this program goes on with the default.
    const std::string rangesFile =
        !options.RangesFile.empty()
            ? options.RangesFile
            : TTraySettingsFile::OfTray(files).RangesFilePath(TTraySettingsFile::TUnreadable::Defaults);
    const std::string historyFile = !options.HistoryFile.empty() ? options.HistoryFile : files.HistoryFile;

    // The server's threads start with these blocked; the main thread waits
    // for them with sigwait and stops the server in an orderly way.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::string tokenFile = !options.TokenFile.empty() ? options.TokenFile : files.ConfigDir + ScrapeTokenFileName;
    std::string token;
    try {
        token = LoadOrCreateScrapeToken(tokenFile);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", Program, PrintableText(e.Message()).c_str());
        return ExitToken;
    }

    TStateReport report;
    TRefusalReport refusals(tokenFile);
    TBoundedServer server;
    server.set_payload_max_length(MaxBody);
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/metrics") {
            res.status = 404;
            res.set_content("Not found: the counters are at /metrics\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("Method not allowed: /metrics takes GET and HEAD\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!AuthorizedBy(req.get_header_value("Authorization"), token)) {
            refusals.Note(req.remote_addr);
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer realm=\"varno-exporter\"");
            res.set_content("Unauthorized: send the token of " + tokenFile +
                                " as \"Authorization: Bearer TOKEN\" (Prometheus: authorization: credentials_file)\n",
                            "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
        const TBlockCopy copy = CopyBlock(options.MapName, LockTimeoutMs);
        report.Note(copy, options.MapName);
        std::vector<TQuotaFigures> quotas;
        if (copy.State == TBlockCopy::TState::Copied)
            quotas = ReadQuotaFigures(rangesFile, historyFile, std::int64_t(std::time(nullptr)));
        res.set_content(MetricsText(copy, quotas), MetricsContentType);
    });

    std::string problem;
    const int activated = ActivationSocket();
    if (activated >= 0 ? !server.Adopt(activated, problem) : !server.Listen(options.Host, options.Port, problem)) {
        if (activated >= 0)
            std::fprintf(stderr, "%s: cannot listen on the socket systemd passed: %s\n", Program, problem.c_str());
        else
            std::fprintf(stderr,
                         "%s: cannot listen on %s port %d: %s (another program, perhaps another user's, has the port, "
                         "or the address is not one of this machine)\n",
                         Program, PrintableText(options.Host).c_str(), options.Port, problem.c_str());
        return ExitNoListen;
    }
    if (activated >= 0)
        std::fprintf(stderr, "%s: serving /metrics on the socket systemd passed (port %d) from the block \"%s\"\n",
                     Program, server.Port(), PrintableText(options.MapName).c_str());
    else {
        const bool v6 = options.Host.find(':') != std::string::npos;
        std::fprintf(stderr, "%s: serving http://%s%s%s:%d/metrics from the block \"%s\"\n", Program, v6 ? "[" : "",
                     PrintableText(options.Host).c_str(), v6 ? "]" : "", server.Port(),
                     PrintableText(options.MapName).c_str());
    }
    std::fprintf(stderr, "%s: scrapes must send the token of %s (Authorization: Bearer)\n", Program,
                 PrintableText(tokenFile).c_str());
    std::fflush(stderr);

    // A server that stops serving by itself wakes the main thread as a
    // signal would, and the program ends with 1.
    std::atomic<bool> stopping = false;
    std::atomic<bool> failed = false;
    std::thread serving([&] {
        if (!server.Serve() && !stopping) {
            failed = true;
            kill(getpid(), SIGTERM);
        }
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopping = true;
    server.Stop();
    serving.join();
    if (failed) {
        std::fprintf(stderr, "%s: the server stopped accepting connections\n", Program);
        return ExitNoListen;
    }
    return ExitOk;
}
