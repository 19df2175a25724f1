// SPDX-License-Identifier: GPL-3.0-or-later
// varno-capture: the one program that holds capture privileges. It opens one
// adapter, gives up every capability before it compiles the filter or reads
// a packet, and streams what it captures to standard output as a pcap
// savefile, which the tray and the tools read with libpcap.
//
//   varno-capture --adapter NAME [--snaplen N] [--promisc 0|1] [--timeout MS]
//                 [--buffer BYTES] [--filter EXPR] [--status-fd FD]
//
// Without --status-fd, reports go to standard error as "varno-capture: ...".
// With it (as the tray starts it), they go to that descriptor as the lines
// of capture/HelperProtocol.h. End of file on standard input ends the
// program, as does a closed output or SIGTERM, SIGINT or SIGHUP.

#include "capture/HelperProtocol.h"
#include "capture/LiveCapture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace HelperProtocol;

constexpr std::size_t kOutputBuffer = 256 * 1024;
// Unanswered reports beyond this are dropped: a starter that never reads
// them must not make this program grow.
constexpr std::size_t kMaxPendingStatus = 64 * 1024;

volatile sig_atomic_t g_stop = 0;
// Until the capture runs, a stop ends the program at once: nothing is
// captured yet that would need to be sent, and a long compile of the filter
// must not keep it alive.
volatile sig_atomic_t g_stopAtOnce = 1;

void OnStopSignal(int)
{
    if (g_stopAtOnce)
        _exit(0);
    g_stop = 1;
}

std::string ProgramPath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string("varno-capture");
}

long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A whole decimal number from lo to hi, nothing else.
bool ParseNumber(std::string_view text, long long lo, long long hi, int& value)
{
    if (text.empty() || text.size() > 10)
        return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi)
        return false;
    value = int(v);
    return true;
}

struct TArguments {
    TLiveCaptureOptions Capture;
    int StatusFd = -1;
};

// The reasons are meant for the person who typed the command, or for the
// tray's error report.
bool ParseArguments(int argc, char** argv, TArguments& args, std::string& error)
{
    // The report channel first, so that every other refusal goes there.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != OptionStatusFd)
            continue;
        int fd = -1;
        if (!ParseNumber(argv[i + 1], 3, 1023, fd) || fcntl(fd, F_GETFD) < 0)
            break;
        args.StatusFd = fd;
    }
    bool haveAdapter = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            error = "option " + std::string(option) + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        const auto number = [&](const char* what, long long lo, long long hi, int& place) {
            if (ParseNumber(value, lo, hi, place))
                return true;
            error = std::string(what) + " must be a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not \"" + value + "\"";
            return false;
        };
        if (option == OptionAdapter) {
            if (value.empty() || value.size() > 255 || value.find('/') != std::string::npos) {
                error = "\"" + value + "\" is not an adapter name";
                return false;
            }
            args.Capture.Adapter = value;
            haveAdapter = true;
        } else if (option == OptionSnapLen) {
            if (!number("the snapshot length", 1, MaxCaptureSnapLen, args.Capture.SnapLen))
                return false;
        } else if (option == OptionPromiscuous) {
            if (value != "0" && value != "1") {
                error = "the promiscuous flag must be 0 or 1, not \"" + value + "\"";
                return false;
            }
            args.Capture.Promiscuous = value == "1";
        } else if (option == OptionTimeOut) {
            if (!number("the read time-out (milliseconds)", 0, MaxCaptureReadTimeOut, args.Capture.ReadTimeOut))
                return false;
        } else if (option == OptionBuffer) {
            if (!number("the buffer size (bytes)", 0, MaxCaptureBufferSize, args.Capture.BufferSize)) {
                error += " (the capture buffer is memory of the kernel's that no limit of the user's covers: " +
                         std::to_string(MaxCaptureBufferSize / (1024 * 1024)) + " MiB is the most)";
                return false;
            }
        } else if (option == OptionFilter) {
            if (value.size() > MaxCaptureFilterLength) {
                error = "the filter expression is longer than " + std::to_string(MaxCaptureFilterLength) +
                        " characters";
                return false;
            }
            args.Capture.Filter = value;
        } else if (option == OptionStatusFd) {
            int fd = -1;
            if (!number("the status descriptor", 3, 1023, fd))
                return false;
            if (fcntl(fd, F_GETFD) < 0) {
                error = "descriptor " + value + " is not open";
                return false;
            }
            args.StatusFd = fd;
        } else {
            error = "unknown option " + std::string(option);
            return false;
        }
    }
    if (!haveAdapter) {
        error = "no adapter given (" + std::string(OptionAdapter) + " NAME)";
        return false;
    }
    return true;
}

// Drops every capability, for good: from here on the process can capture
// on the socket it has, and do nothing else that a plain user could not.
bool DropPrivileges(std::string& error)
{
    // A set-user-ID installation runs with someone else's identity: go back
    // to the caller's own first.
    const gid_t gid = getgid();
    const uid_t uid = getuid();
    if ((getegid() != gid && setresgid(gid, gid, gid) != 0) || (geteuid() != uid && setresuid(uid, uid, uid) != 0)) {
        error = std::string("cannot give up the program's identity: ") + std::strerror(errno);
        return false;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // The bounding set too, where the process may change it (as root):
    // nothing it runs could regain a capability. Without that right,
    // no_new_privs below does the same.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0) {
        error = std::string("cannot drop the capture privileges: ") + std::strerror(errno);
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("cannot forbid new privileges: ") + std::strerror(errno);
        return false;
    }
    // Check rather than trust.
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header, data) != 0 || data[0].effective || data[0].permitted || data[1].effective ||
        data[1].permitted) {
        error = "capabilities are still held after dropping them";
        return false;
    }
    return true;
}

// The running capture: its handle, the savefile stream on standard output
// and the reports to the starter.
class TCaptureRun {
public:
    TCaptureRun(pcap_t* handle, int statusFd, int readTimeOut)
        : FHandle(handle), FStatusFd(statusFd), FWaitMs(readTimeOut > 0 ? readTimeOut : 100)
    {
        FCaptureFd = pcap_get_selectable_fd(handle);
        struct stat st {};
        // Written without blocking where it is a pipe, so that requests are
        // still answered while the reader is not reading.
        if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
            fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        if (FStatusFd >= 0)
            fcntl(FStatusFd, F_SETFL, fcntl(FStatusFd, F_GETFL) | O_NONBLOCK);
        FNextStats = NowMs() + FWaitMs;
    }

    // Opens the savefile stream and sends its header.
    bool Start(std::string& error)
    {
        cookie_io_functions_t io{};
        io.write = &TCaptureRun::CookieWrite;
        FOut = fopencookie(this, "w", io);
        if (!FOut || setvbuf(FOut, nullptr, _IOFBF, kOutputBuffer) != 0) {
            error = "cannot set up the output";
            return false;
        }
        FDumper = pcap_dump_fopen(FHandle, FOut);
        if (!FDumper) {
            error = pcap_geterr(FHandle);
            return false;
        }
        if (pcap_dump_flush(FDumper) != 0) {
            error = "cannot write to the output";
            return false;
        }
        return true;
    }

    // Reads until the capture fails, the output goes away or a stop is
    // asked for. Returns the exit status.
    int Run()
    {
        Report(FormatReady(Counters()));
        long long nextFlush = NowMs() + FWaitMs;
        for (;;) {
            const int n = pcap_dispatch(FHandle, -1, &TCaptureRun::DumpOne, reinterpret_cast<u_char*>(this));
            if (FOutputFailed || g_stop)
                return Finish(0);
            if (n < 0) {
                FEndReason = pcap_geterr(FHandle);
                if (FEndReason.empty())
                    FEndReason = pcap_statustostr(n);
                return Finish(3);
            }
            const long long now = NowMs();
            if (n == 0 || now >= nextFlush) {
                // Nothing more is ready (or a read time-out has passed):
                // what was captured goes out now, so that a quiet link
                // still delivers promptly.
                if (__fpending(FOut) > 0 && fflush(FOut) != 0)
                    return Finish(0);
                nextFlush = now + FWaitMs;
            }
            // Requests are answered between reads also while packets
            // keep coming.
            if (!Service(false, n == 0 ? -1 : 0))
                return Finish(0);
        }
    }

private:
    static void DumpOne(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
    {
        auto* run = reinterpret_cast<TCaptureRun*>(user);
        // Whole records only reach the pipe: the reader never waits for the
        // rest of a record that sits in this buffer.
        if (__fpending(run->FOut) + 16 + header->caplen > kOutputBuffer && fflush(run->FOut) != 0) {
            run->FOutputFailed = true;
            pcap_breakloop(run->FHandle);
            return;
        }
        pcap_dump(reinterpret_cast<u_char*>(run->FDumper), header, bytes);
        if (ferror(run->FOut)) {
            run->FOutputFailed = true;
            pcap_breakloop(run->FHandle);
        }
    }

    // Writes the stream's bytes, waiting (and answering requests) while
    // the pipe is full.
    static ssize_t CookieWrite(void* cookie, const char* buf, std::size_t size)
    {
        auto* run = static_cast<TCaptureRun*>(cookie);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
            if (n > 0) {
                done += std::size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (!run->Service(true))
                    break;
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
        if (done < size) {
            errno = EPIPE;
            return done > 0 ? ssize_t(done) : -1;
        }
        return ssize_t(done);
    }

    TCounters Counters()
    {
        pcap_stat st{};
        if (pcap_stats(FHandle, &st) != 0)
            return {};
        return {st.ps_recv, st.ps_drop, st.ps_ifdrop};
    }

    void SendStats()
    {
        Report(FormatStats(Counters(), FAnswered));
        FNextStats = NowMs() + FWaitMs;
    }

    // A message for the starter; without a status channel nobody asked.
    void Report(const std::string& line)
    {
        if (FStatusFd < 0)
            return;
        if (FPendingStatus.size() < kMaxPendingStatus)
            FPendingStatus += line;
        WriteStatus();
    }

    void WriteStatus()
    {
        while (!FPendingStatus.empty()) {
            const ssize_t n = write(FStatusFd, FPendingStatus.data(), FPendingStatus.size());
            if (n > 0)
                FPendingStatus.erase(0, std::size_t(n));
            else if (!(n < 0 && errno == EINTR))
                return;
        }
    }

    // Waits up to the next report (or timeoutMs) for a packet, room in the
    // output (wantOutput) or a request, and answers what came. False when
    // the program should end: a stop signal, the output closed, or the
    // starter gone.
    bool Service(bool wantOutput, int timeoutMs = -1)
    {
        if (g_stop)
            return false;
        const long long now = NowMs();
        if (now >= FNextStats)
            SendStats();
        if (timeoutMs < 0)
            timeoutMs = int(std::max(0LL, FNextStats - now));
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {STDOUT_FILENO, short(wantOutput ? POLLOUT : 0), 0};
        if (!wantOutput && FCaptureFd >= 0)
            fds[count++] = {FCaptureFd, POLLIN, 0};
        const nfds_t control = FStatusFd >= 0 ? count : nfds_t(-1);
        if (FStatusFd >= 0)
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        const nfds_t status = !FPendingStatus.empty() ? count : nfds_t(-1);
        if (!FPendingStatus.empty())
            fds[count++] = {FStatusFd, POLLOUT, 0};
        sigset_t unblocked;
        sigemptyset(&unblocked);
        timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        const int ready = ppoll(fds, count, &wait, &unblocked);
        if (g_stop)
            return false;
        if (ready <= 0)
            return true;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return false; // nobody reads what is captured any more
        if (control != nfds_t(-1) && fds[control].revents) {
            char requests[64];
            const ssize_t n = read(STDIN_FILENO, requests, sizeof requests);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return false;
            for (ssize_t i = 0; i < n; ++i)
                if (requests[i] == CountersRequest) {
                    ++FAnswered;
                    SendStats();
                }
        }
        if (status != nfds_t(-1) && fds[status].revents)
            WriteStatus();
        return true;
    }

    // Sends what is left, the last counters and why the capture ended.
    int Finish(int exitStatus)
    {
        if (FDumper && !FOutputFailed && !g_stop)
            fflush(FOut);
        SendStats();
        if (!FEndReason.empty()) {
            Report(FormatEnd(FEndReason));
            // A person reads standard error.
            if (FStatusFd < 0) {
                std::string text = FEndReason;
                std::replace(text.begin(), text.end(), '\n', ' ');
                std::fprintf(stderr, "varno-capture: the capture ended: %s\n", text.c_str());
            }
        }
        // Give the starter a moment to take the last reports.
        for (int i = 0; i < 10 && !FPendingStatus.empty() && FStatusFd >= 0; ++i) {
            pollfd p{FStatusFd, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0)
                WriteStatus();
        }
        return exitStatus;
    }

    pcap_t* FHandle;
    int FStatusFd;
    int FWaitMs;
    int FCaptureFd = -1;
    FILE* FOut = nullptr;
    pcap_dumper_t* FDumper = nullptr;
    bool FOutputFailed = false;
    long long FNextStats = 0;
    unsigned long long FAnswered = 0;
    std::string FPendingStatus;
    std::string FEndReason;
};

// A failure before the capture runs, as the starter reads it.
std::string RefusalLine(int statusFd, const std::string& text)
{
    return statusFd >= 0 ? FormatError(text) : "varno-capture: " + text + "\n";
}

// Reports a failure before the capture runs, where the starter looks.
int Refuse(int statusFd, const std::string& text, int exitStatus)
{
    const std::string line = RefusalLine(statusFd, text);
    (void)!write(statusFd >= 0 ? statusFd : STDERR_FILENO, line.data(), line.size());
    return exitStatus;
}

// Compiling a filter is libpcap's work on the user's text, and it can take
// minutes and gigabytes for an expression of a few kilobytes (or wait on
// name servers for the host names in it). While an object of this class
// lives, the compile is bounded in processor time, in time and in memory;
// past a time bound the program reports it and ends.
class TCompileBounds {
public:
    static constexpr int CpuSeconds = 5;
    static constexpr int WallSeconds = 20;
    static constexpr long long MemoryBytes = 256LL * 1024 * 1024;

    explicit TCompileBounds(int statusFd)
    {
        s_reportFd = statusFd >= 0 ? statusFd : STDERR_FILENO;
        s_cpuLine = RefusalLine(statusFd, "the filter expression takes too long to compile (more than " +
                                              std::to_string(CpuSeconds) +
                                              " seconds of processor time): make it shorter");
        s_wallLine = RefusalLine(statusFd, "the filter expression takes too long to compile (more than " +
                                               std::to_string(WallSeconds) +
                                               " seconds; a host name in it may not resolve): make it shorter, "
                                               "or give addresses instead of names");
        struct sigaction over {};
        over.sa_handler = &TCompileBounds::OnOver;
        sigemptyset(&over.sa_mask);
        sigaction(SIGPROF, &over, nullptr);
        sigaction(SIGALRM, &over, nullptr);
        itimerval cpu{{0, 0}, {CpuSeconds, 0}};
        itimerval wall{{0, 0}, {WallSeconds, 0}};
        setitimer(ITIMER_PROF, &cpu, nullptr);
        setitimer(ITIMER_REAL, &wall, nullptr);
        // What the process has mapped so far (the capture buffer among
        // it), and room for the compile on top.
        if (getrlimit(RLIMIT_AS, &FMemory) == 0) {
            FHaveMemory = true;
            long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            rlimit bounded = FMemory;
            const rlim_t want = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(MemoryBytes);
            if (pages > 0 && (bounded.rlim_cur == RLIM_INFINITY || bounded.rlim_cur > want))
                bounded.rlim_cur = want;
            setrlimit(RLIMIT_AS, &bounded);
        }
    }

    ~TCompileBounds()
    {
        itimerval off{};
        setitimer(ITIMER_PROF, &off, nullptr);
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGPROF, SIG_IGN);
        signal(SIGALRM, SIG_IGN);
        if (FHaveMemory)
            setrlimit(RLIMIT_AS, &FMemory);
    }

    // libpcap's text for a compile that ran out of the memory it may use.
    static std::string Explained(const std::string& text)
    {
        if (text.find("malloc") == std::string::npos && text.find("memory") == std::string::npos)
            return text;
        return "the filter expression takes too much memory to compile (more than " +
               std::to_string(MemoryBytes / (1024 * 1024)) + " MiB; libpcap: " + text + "): make it shorter";
    }

private:
    static void OnOver(int sig)
    {
        const std::string& line = sig == SIGPROF ? s_cpuLine : s_wallLine;
        (void)!write(s_reportFd, line.data(), line.size());
        _exit(1);
    }

    static inline int s_reportFd = STDERR_FILENO;
    static inline std::string s_cpuLine, s_wallLine;
    rlimit FMemory{};
    bool FHaveMemory = false;
};

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation returns null under AddressSanitizer too: the bound on
// the compile's memory relies on libpcap seeing it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

int main(int argc, char** argv)
{
    // Nothing from the caller's environment steers a privileged program.
    clearenv();

    // Terminal signals and a closed pipe are handled here, whatever the
    // starter left blocked or ignored.
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    TArguments args;
    std::string error;
    const bool parsed = ParseArguments(argc, argv, args, error);
    // No descriptor of the starter's but the standard ones and the status
    // channel stays open here.
    const int keep = args.StatusFd;
    if (keep > 3)
        close_range(3, unsigned(keep - 1), 0);
    close_range(unsigned(std::max(keep, 2) + 1), ~0U, 0);
    if (!parsed)
        return Refuse(args.StatusFd, error, 2);

    if (args.StatusFd < 0 && isatty(STDOUT_FILENO))
        return Refuse(-1, "standard output is a terminal: send the packets to a file or a program", 2);

    // What this program creates belongs to the user who runs it, also in a
    // set-user-ID installation: the captures are counted by their sockets'
    // owners.
    const uid_t user = getuid();
    setfsgid(getgid());
    setfsuid(user);
    // Root is not counted: it needs no helper to hold kernel buffers. The
    // first count spares the kernel a buffer that would be refused; the
    // second, with this capture's own socket among them, settles a race
    // between helpers started at once.
    if (user != 0 && !CaptureCountAllows(user, 0, error))
        return Refuse(args.StatusFd, error, 1);
    // Closed when the program refuses to go on; the capture's run ends the
    // program without closing it.
    std::unique_ptr<pcap_t, decltype(&pcap_close)> capture(ActivateLiveCapture(args.Capture, ProgramPath(), error),
                                                            &pcap_close);
    pcap_t* handle = capture.get();
    if (!handle)
        return Refuse(args.StatusFd, error, 1);
    if (user != 0 && !CaptureCountAllows(user, 1, error))
        return Refuse(args.StatusFd, error, 1);
    if (!DropPrivileges(error))
        return Refuse(args.StatusFd, error, 1);

    // The filter is the user's text: it is compiled with no privilege left.
    {
        TCompileBounds bounds(args.StatusFd);
        if (!ApplyCaptureFilter(handle, args.Capture, error))
            return Refuse(args.StatusFd, TCompileBounds::Explained(error), 1);
    }

    // From here a stop ends the capture in order. The stop signals are
    // blocked except while waiting, so that a stop cannot slip in between a
    // check and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stopSignals, sig);
    sigprocmask(SIG_SETMASK, &stopSignals, nullptr);
    g_stopAtOnce = 0;

    TCaptureRun run(handle, args.StatusFd, args.Capture.ReadTimeOut);
    if (!run.Start(error))
        return Refuse(args.StatusFd, error, 1);
    const int status = run.Run();
    // Not exit(): it would flush the output stream once more, and wait on
    // a reader that is gone.
    std::fflush(stderr);
    _exit(status);
}
