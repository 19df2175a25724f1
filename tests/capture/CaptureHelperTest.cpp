// SPDX-License-Identifier: GPL-3.0-or-later
// varno-capture, the program that alone may hold capture privileges: what it
// refuses, what it holds once capturing and while it compiles the filter,
// the bounds on what one user may have it do, how it behaves when its reader
// stops reading or goes away, and the capture component's use of it, also
// as an ordinary user.

#include "TestSupport.h"

#include "capture/CaptureHelper.h"
#include "capture/LiveCapture.h"
#include "capture/Snoop.h"
#include "platform/Threads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace captest;

namespace {

const std::string kHelper = std::string(VARNO_BIN_DIR) + "/varno-capture";
constexpr uid_t kNobody = 65534;

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// A field of /proc/PID/status ("CapEff", "NoNewPrivs", ...); empty when the
// process or the field is not there.
std::string StatusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return {};
}

// The capability sets that give a process power: effective, permitted and
// ambient, as "CapEff=... CapPrm=... CapAmb=...".
std::string PowerfulCapabilities(pid_t pid)
{
    return "CapEff=" + StatusField(pid, "CapEff") + " CapPrm=" + StatusField(pid, "CapPrm") +
           " CapAmb=" + StatusField(pid, "CapAmb");
}
const std::string kNoCapabilities = "CapEff=0000000000000000 CapPrm=0000000000000000 CapAmb=0000000000000000";

// The varno-capture processes this process started.
std::vector<pid_t> HelperChildren()
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stoi(name));
        if (StatusField(pid, "PPid") == std::to_string(getpid()) && StatusField(pid, "Name") == "varno-capture")
            out.push_back(pid);
    }
    return out;
}

std::vector<std::string> OpenDescriptors(pid_t pid)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Processor time a process has used so far, in milliseconds (user and
// system); -1 when it is gone.
long CpuMs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(in), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // From the state (field 3) to utime (14) and stime (15).
    for (int i = 3; i < 14; ++i)
        fields >> field;
    long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return -1;
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// How the test starts the helper: which program, as whom, in which network
// namespace.
struct TRunAs {
    std::string Program = kHelper;
    uid_t Uid = 0; // 0: as the test (root)
    gid_t Gid = 0;
    std::string NetworkNamespace; // empty: the test's own
};

// varno-capture started by the test with its standard input (requests),
// output (the stream), standard error and, optionally, descriptor 3
// (reports) on pipes of the test's own.
class THelperRun {
public:
    THelperRun(const std::vector<std::string>& args, bool withStatus, const TRunAs& as = {})
    {
        int in[2], out[2], err[2], status[2] = {-1, -1};
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        if (withStatus) {
            EXPECT_EQ(pipe2(status, O_CLOEXEC), 0);
        }
        std::vector<std::string> all = {as.Program};
        if (withStatus) {
            all.push_back("--status-fd");
            all.push_back("3");
        }
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        const int netns = as.NetworkNamespace.empty()
                              ? -1
                              : open(("/run/netns/" + as.NetworkNamespace).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(netns < 0, as.NetworkNamespace.empty()) << as.NetworkNamespace;
        pid_ = fork();
        EXPECT_GE(pid_, 0);
        if (pid_ == 0) {
            // Only what is safe between fork and exec in a threaded program.
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
                _exit(126);
            if (withStatus && (status[1] == 3 ? fcntl(3, F_SETFD, 0) : dup2(status[1], 3)) < 0)
                _exit(126);
            if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0)
                _exit(126);
            if (as.Uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(as.Gid, as.Gid, as.Gid) != 0 ||
                                setresuid(as.Uid, as.Uid, as.Uid) != 0))
                _exit(126);
            execve(as.Program.c_str(), argv.data(), envp);
            _exit(127);
        }
        if (netns >= 0)
            close(netns);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        if (withStatus)
            close(status[1]);
        control_ = in[1];
        out_ = out[0];
        err_ = err[0];
        status_ = status[0];
    }

    ~THelperRun()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        for (int* fd : {&control_, &out_, &err_, &status_})
            CloseFd(*fd);
    }

    pid_t Pid() const { return pid_; }
    int Out() const { return out_; }
    int StatusFd() const { return status_; }
    void CloseOutput() { CloseFd(out_); }
    void CloseControl() { CloseFd(control_); }
    void Request() const { ASSERT_EQ(write(control_, "s", 1), 1); }

    // The next report that begins with prefix; empty at the end of the
    // reports or after timeoutMs.
    std::string Report(const std::string& prefix, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (std::size_t nl; (nl = reports_.find('\n')) != std::string::npos;) {
                const std::string line = reports_.substr(0, nl);
                reports_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            pollfd p{status_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0)
                return {};
            char buf[4096];
            const ssize_t n = read(status_, buf, sizeof buf);
            if (n <= 0)
                return {};
            reports_.append(buf, std::size_t(n));
        }
    }

    // libpcap's counters, asked for now: received, dropped.
    std::pair<unsigned long, unsigned long> Counters()
    {
        Request();
        ++requests_;
        for (;;) {
            std::istringstream line(Report("stats "));
            std::string word;
            unsigned long received = 0, dropped = 0, ifDropped = 0, answered = 0;
            if (!(line >> word >> received >> dropped >> ifDropped >> answered))
                return {~0UL, ~0UL};
            if (answered >= requests_)
                return {received, dropped};
        }
    }

    // Everything the descriptor holds until its end.
    static std::string ReadAll(int fd)
    {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, std::size_t(n));
        return text;
    }
    std::string Stdout() const { return ReadAll(out_); }
    std::string Stderr() const { return ReadAll(err_); }

    // The exit status, or 128 + the signal that ended it.
    int Wait()
    {
        int status = 0;
        rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        cpuMs_ = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Wait() for at most timeoutMs; -1 when it is still running then.
    int WaitAtMost(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
                return Wait();
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            usleep(10000);
        }
    }

    // The processor time it used, once waited for.
    long CpuMsUsed() const { return cpuMs_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int control_ = -1, out_ = -1, err_ = -1, status_ = -1;
    long cpuMs_ = -1;
    std::string reports_;
    unsigned long requests_ = 0;
};

// ---------------------------------------------------------------------------

struct BadArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;
    std::string text; // what the refusal says (empty: libpcap's compile text)
};

class BadArgumentsTest : public testing::TestWithParam<BadArgumentsCase> {};

// Refused before anything is captured, with the same text on standard error
// (for a person) and on the report channel (for the tray).
TEST_P(BadArgumentsTest, RefusedWithAClearTextAndNothingStreamed)
{
    const auto& c = GetParam();
    TWatchdog watchdog(20000, "a refused start of varno-capture");
    std::string expected = c.text;
    if (expected.empty()) {
        const auto at = std::find(c.args.begin(), c.args.end(), "--filter");
        ASSERT_NE(at, c.args.end());
        expected = LibpcapCompileError(*(at + 1));
        ASSERT_FALSE(expected.empty());
    }
    {
        THelperRun run(c.args, false);
        EXPECT_EQ(run.Wait(), c.exitStatus);
        EXPECT_EQ(run.Stdout(), "");
        const std::string err = run.Stderr();
        EXPECT_EQ(err.rfind("varno-capture: ", 0), 0u) << err;
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
    {
        THelperRun run(c.args, true);
        const std::string report = run.Report("");
        EXPECT_EQ(run.Wait(), c.exitStatus);
        EXPECT_EQ(report.rfind("error ", 0), 0u) << report;
        EXPECT_NE(report.find(expected), std::string::npos) << report;
        EXPECT_EQ(run.Stdout(), "");
        EXPECT_EQ(run.Stderr(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, BadArgumentsTest, testing::ValuesIn(std::vector<BadArgumentsCase>{
    {"NoAdapter", {"--snaplen", "68"}, 2, "no adapter given"},
    {"UnknownAdapter", {"--adapter", "no-such-adapter0"}, 1,
     "Snoop Error: Invalid AdapterName: no capture adapter is named \"no-such-adapter0\""},
    {"AdapterWithSlash", {"--adapter", "../lo"}, 2, "\"../lo\" is not an adapter name"},
    {"SnapLenZero", {"--adapter", "lo", "--snaplen", "0"}, 2,
     "the snapshot length must be a whole number from 1 to 262144, not \"0\""},
    {"SnapLenTooLarge", {"--adapter", "lo", "--snaplen", "262145"}, 2, "the snapshot length must be"},
    {"SnapLenNotANumber", {"--adapter", "lo", "--snaplen", "68; rm -rf /"}, 2, "the snapshot length must be"},
    {"SnapLenNegative", {"--adapter", "lo", "--snaplen", "-1"}, 2, "the snapshot length must be"},
    {"TimeOutTooLong", {"--adapter", "lo", "--timeout", "60001"}, 2,
     "the read time-out (milliseconds) must be a whole number from 0 to 60000, not \"60001\""},
    {"TimeOutNotDecimal", {"--adapter", "lo", "--timeout", "0x10"}, 2, "the read time-out"},
    {"PromiscNotAFlag", {"--adapter", "lo", "--promisc", "yes"}, 2, "the promiscuous flag must be 0 or 1"},
    {"BufferTooLarge", {"--adapter", "lo", "--buffer", "2147483647"}, 2, "the buffer size (bytes) must be"},
    {"BufferOverTheCap", {"--adapter", "lo", "--buffer", "33554433"}, 2,
     "the buffer size (bytes) must be a whole number from 0 to 33554432, not \"33554433\" (the capture buffer is "
     "memory of the kernel's that no limit of the user's covers: 32 MiB is the most)"},
    {"FilterDoesNotCompile", {"--adapter", "lo", "--filter", "udp port 99999"}, 1, ""},
    {"FilterSyntax", {"--adapter", "lo", "--filter", "$(reboot)"}, 1, ""},
    {"UnknownOption", {"--adapter", "lo", "--exec", "/bin/sh"}, 2, "unknown option --exec"},
    {"MissingValue", {"--adapter"}, 2, "option --adapter needs a value"},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(Helper, StatusDescriptorMustBeOpen)
{
    THelperRun run({"--adapter", "lo", "--status-fd", "9"}, false);
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_NE(run.Stderr().find("descriptor 9 is not open"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Only network interfaces: libpcap opens other sources by name (netfilter
// queues and logs, D-Bus, Bluetooth, USB), and the helper must not open them
// with its capabilities.

std::string NotAnInterface(const std::string& name)
{
    return "error Snoop Error: Invalid AdapterName: no capture adapter is named \"" + name +
           "\" (only network interfaces and \"any\" can be captured)";
}

struct AdapterNameCase {
    const char* name;
    std::string adapter;
    bool captures;
};

class AdapterNameTest : public testing::TestWithParam<AdapterNameCase> {};

TEST_P(AdapterNameTest, OnlyNetworkInterfacesAreOpened)
{
    const auto& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the helper with capabilities";
    TWatchdog watchdog(20000, "opening " + c.adapter);
    THelperRun run({"--adapter", c.adapter, "--filter", "udp port 9"}, true);
    const std::string report = run.Report("");
    if (c.captures) {
        EXPECT_EQ(report.rfind("ready ", 0), 0u) << report;
        kill(run.Pid(), SIGTERM);
        EXPECT_EQ(run.Wait(), 0);
    } else {
        EXPECT_EQ(report, NotAnInterface(c.adapter));
        EXPECT_EQ(run.WaitAtMost(5000), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, AdapterNameTest, testing::ValuesIn(std::vector<AdapterNameCase>{
    {"NetfilterQueue", "nfqueue", false},
    {"NetfilterQueueNumbered", "nfqueue:7", false},
    {"NetfilterLog", "nflog", false},
    {"DbusSystem", "dbus-system", false},
    {"DbusSession", "dbus-session", false},
    {"BluetoothMonitor", "bluetooth-monitor", false},
    {"UsbBus", "usbmon0", false},
    {"Missing", "no-such-adapter0", false},
    {"Loopback", "lo", true},
    {"Any", "any", true},
}), [](const auto& info) { return std::string(info.param.name); });

// An interface that carries the name of one of libpcap's other sources (an
// administrator may name one so) is opened by libpcap as that source: the
// helper sees it is no network capture, and refuses it.
TEST(Helper, InterfaceNamedLikeANetfilterLogIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const std::string ns = "varno-nflog" + std::to_string(getpid());
    if (captest::Run("ip netns add " + ns + " 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot create a network namespace here";
    struct Remove {
        std::string ns;
        ~Remove() { captest::Run("ip netns del " + ns + " 2>/dev/null"); }
    } remove{ns};
    ASSERT_EQ(captest::Run("ip -n " + ns + " link add nflog type veth peer name nflogpeer"), 0);
    TWatchdog watchdog(20000, "opening an interface named nflog");
    THelperRun run({"--adapter", "nflog"}, true, TRunAs{.NetworkNamespace = ns});
    const std::string report = run.Report("");
    EXPECT_EQ(run.WaitAtMost(5000), 1);
    EXPECT_EQ(report, "error Snoop Error: Invalid AdapterName: \"nflog\" does not open as a network interface "
                      "(only network interfaces and \"any\" can be captured)");
}

// ---------------------------------------------------------------------------
// The filter is the user's text, and libpcap may take minutes and gigabytes
// to compile a few kilobytes of it: the helper compiles it with no
// capability left, a stop ends it at once, and a bound ends it with a clear
// error.

// "not port 1000 and not port 1001 and ...": the optimiser's time grows
// steeply with the terms (200 take about two seconds of processor time).
std::string NotPortFilter(int terms)
{
    std::string filter;
    for (int i = 0; i < terms; ++i)
        filter += (i ? " and not port " : "not port ") + std::to_string(1000 + i);
    return filter;
}

bool HasReport(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

TEST(Helper, FilterIsCompiledWithoutCapabilitiesAndAStopEndsTheCompile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the helper with capabilities";
    TWatchdog watchdog(60000, "a helper compiling a long filter");
    THelperRun run({"--adapter", "lo", "--filter", NotPortFilter(200)}, true);
    // Compiling: it has spent far more processor time than its start takes,
    // and has answered nothing yet.
    std::vector<std::string> samples;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (samples.size() < 5 && std::chrono::steady_clock::now() < deadline && !HasReport(run.StatusFd())) {
        if (CpuMs(run.Pid()) >= 100) {
            const std::string sample = PowerfulCapabilities(run.Pid()) + " CapBnd=" +
                                       StatusField(run.Pid(), "CapBnd");
            if (!HasReport(run.StatusFd()))
                samples.push_back(sample);
        }
        usleep(20000);
    }
    ASSERT_FALSE(samples.empty()) << "the compile was never seen: " << run.Report("", 100);
    for (const auto& sample : samples)
        EXPECT_EQ(sample, kNoCapabilities + " CapBnd=0000000000000000");

    const auto stopped = std::chrono::steady_clock::now();
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.WaitAtMost(1000), 0) << "SIGTERM did not end the compile";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
}

struct CompileBoundCase {
    const char* name;
    int terms;
    std::string text; // how the report begins
};

class CompileBoundTest : public testing::TestWithParam<CompileBoundCase> {};

TEST_P(CompileBoundTest, EndsWithAClearErrorWithinTheBound)
{
    const auto& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the helper with capabilities";
    TWatchdog watchdog(90000, "a helper compiling an enormous filter");
    const std::string filter = NotPortFilter(c.terms);
    ASSERT_LE(filter.size(), MaxCaptureFilterLength);
    THelperRun run({"--adapter", "lo", "--filter", filter}, true);
    // Five seconds of processor time, or twenty of any time on a busy
    // machine, whichever comes first.
    const int status = run.WaitAtMost(40000);
    ASSERT_NE(status, -1) << "still compiling after 40 s";
    EXPECT_EQ(status, 1);
    EXPECT_LE(run.CpuMsUsed(), 6000);
    const std::string report = run.Report("", 2000);
    EXPECT_EQ(report.rfind(c.text, 0), 0u) << report;
    EXPECT_NE(report.find("make it shorter"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Helper, CompileBoundTest, testing::ValuesIn(std::vector<CompileBoundCase>{
    // The optimiser would take minutes, in little memory.
    {"Time", 500, "error the filter expression takes too long to compile (more than "},
    // It asks for the better part of a gigabyte at once.
    {"Memory", 1500, "error the filter expression takes too much memory to compile (more than 256 MiB; libpcap: "},
}), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Kernel capture buffers are memory that no limit of the user's covers:
// each is capped, and so is the number of captures one user holds. Real
// users, made for the test, run a copy of the helper with file
// capabilities.

class HelperUsersTest : public testing::Test {
protected:
    struct TUser {
        std::string Name;
        uid_t Uid = 0;
        gid_t Gid = 0;
    };

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        dir_ = std::make_unique<TTempDir>();
        // Reachable by the users, whatever folder the tests run from.
        if (chmod(dir_->Path().c_str(), 0755) != 0)
            return;
        helper_ = dir_->File("varno-capture");
        std::filesystem::copy_file(kHelper, helper_);
        if (captest::Run("setcap cap_net_raw,cap_net_admin=eip " + helper_) != 0)
            return;
        for (const char* prefix : {"vcapa", "vcapb"}) {
            TUser user;
            user.Name = prefix + std::to_string(getpid());
            if (!RunRetried("useradd --system --no-create-home --shell /usr/sbin/nologin " + user.Name))
                return;
            users_.push_back(user);
            const passwd* pw = getpwnam(user.Name.c_str());
            if (!pw)
                return;
            users_.back().Uid = pw->pw_uid;
            users_.back().Gid = pw->pw_gid;
        }
        ready_ = true;
    }

    static void TearDownTestSuite()
    {
        for (const auto& user : users_)
            RunRetried("userdel " + user.Name);
        users_.clear();
        dir_.reset();
        ready_ = false;
    }

    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "needs root, useradd and file capabilities";
    }

    // Other tests on the machine may hold the user database's lock a
    // moment (useradd and userdel exit 10 then).
    static bool RunRetried(const std::string& command)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (captest::Run(command) == 0)
                return true;
            usleep(250000);
        }
        return false;
    }

    static TRunAs As(const TUser& user)
    {
        TRunAs as;
        as.Program = helper_;
        as.Uid = user.Uid;
        as.Gid = user.Gid;
        return as;
    }

    // A capture of user's on loopback, open once it says so.
    static std::unique_ptr<THelperRun> Capture(const TUser& user, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--adapter", "lo", "--filter", "udp port 9"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<THelperRun>(args, true, As(user));
    }

    static inline std::unique_ptr<TTempDir> dir_;
    static inline std::string helper_;
    static inline std::vector<TUser> users_;
    static inline bool ready_ = false;
};

TEST_F(HelperUsersTest, CapturesOfOneUserAreBoundedAndAnotherUsersAreNot)
{
    TWatchdog watchdog(60000, "captures of two users");
    const TUser& a = users_[0];
    const TUser& b = users_[1];
    std::vector<std::unique_ptr<THelperRun>> captures;
    for (int i = 0; i < MaxCapturesPerUser; ++i) {
        SCOPED_TRACE("capture " + std::to_string(i + 1));
        // The largest buffer is allowed.
        captures.push_back(i == 0 ? Capture(a, {"--buffer", std::to_string(MaxCaptureBufferSize)}) : Capture(a));
        const std::string report = captures.back()->Report("");
        ASSERT_EQ(report.rfind("ready ", 0), 0u) << report;
        EXPECT_EQ(PowerfulCapabilities(captures.back()->Pid()), kNoCapabilities);
    }

    const std::string refusal = "error Snoop Error: User " + std::to_string(a.Uid) + " has " +
                                std::to_string(MaxCapturesPerUser) +
                                " captures open, the most one user may have at a time: stop one of them first";
    {
        auto more = Capture(a);
        EXPECT_EQ(more->Report(""), refusal);
        EXPECT_EQ(more->WaitAtMost(5000), 1);
    }
    {
        auto other = Capture(b);
        const std::string report = other->Report("");
        EXPECT_EQ(report.rfind("ready ", 0), 0u) << "another user's capture: " << report;
    }

    // A helper that dies gives its place back with its socket.
    kill(captures[0]->Pid(), SIGKILL);
    EXPECT_EQ(captures[0]->Wait(), 128 + SIGKILL);
    auto replacement = Capture(a);
    const std::string report = replacement->Report("");
    EXPECT_EQ(report.rfind("ready ", 0), 0u) << report;
    auto again = Capture(a);
    EXPECT_EQ(again->Report(""), refusal);
}

TEST_F(HelperUsersTest, BufferOverTheCapIsRefused)
{
    TWatchdog watchdog(20000, "a capture with too large a buffer");
    auto run = Capture(users_[0], {"--buffer", std::to_string(MaxCaptureBufferSize + 1)});
    const std::string report = run->Report("");
    EXPECT_EQ(run->WaitAtMost(5000), 2);
    EXPECT_EQ(report.rfind("error the buffer size (bytes) must be a whole number from 0 to 33554432", 0), 0u)
        << report;
}

// ---------------------------------------------------------------------------

// Once the adapter is open, the helper holds nothing: it was started with
// every capability (as root) and has dropped them for good.
TEST(Helper, CapturingHelperHoldsNoCapabilities)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the helper with capabilities";
    TWatchdog watchdog(20000, "a capturing helper");
    THelperRun run({"--adapter", "lo", "--filter", "udp port 9"}, true);
    ASSERT_NE(run.Report("ready "), "");
    EXPECT_EQ(PowerfulCapabilities(run.Pid()), kNoCapabilities);
    EXPECT_EQ(StatusField(run.Pid(), "NoNewPrivs"), "1");
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// The component starts the helper without a shell, with an empty
// environment and nothing of its own descriptors but the three pipes, in a
// process group of its own; Close ends it and leaves no zombie and no
// descriptor behind.
TEST(HelperFromTheComponent, StartedCleanAndEndedByClose)
{
    TWatchdog watchdog(30000, "opening and closing through the helper");
    TUdpSocket receiver, sender;
    TSnoop snoop;
    TCaptureLog log;
    snoop.OnCapture = log.Handler();
    snoop.SetAdapterName("lo");
    snoop.Filter = "udp and dst port " + std::to_string(receiver.Port());
    // Taken after the first round: the main-thread hand-over opens its own
    // descriptor on first use.
    std::vector<std::string> afterFirst;
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        snoop.Open();
        ASSERT_TRUE(snoop.Active()) << snoop.LastError();
        const auto helpers = HelperChildren();
        ASSERT_EQ(helpers.size(), 1u);
        const pid_t helper = helpers[0];
        EXPECT_EQ(PowerfulCapabilities(helper), kNoCapabilities);
        std::ifstream environ("/proc/" + std::to_string(helper) + "/environ");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(environ), {}), "");
        // The three pipes and its capture socket.
        std::vector<std::string> others;
        for (const auto& fd : OpenDescriptors(helper))
            if (fd != "0" && fd != "1" && fd != "2" && fd != "3")
                others.push_back(std::filesystem::read_symlink("/proc/" + std::to_string(helper) + "/fd/" + fd));
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(others[0].rfind("socket:", 0), 0u) << others[0];
        EXPECT_NE(getpgid(helper), getpgid(0));

        sender.SendTo(receiver.Port(), round);
        ASSERT_TRUE(log.WaitFor(round));
        snoop.Close();
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(helper))) << "not reaped";
        EXPECT_TRUE(HelperChildren().empty());
        if (round == 1)
            afterFirst = OpenDescriptors(getpid());
        EXPECT_EQ(OpenDescriptors(getpid()), afterFirst);
    }
}

// ---------------------------------------------------------------------------

// A reader that stops reading: the pipe fills, the helper stops taking
// packets from the kernel, which drops them and says so, while the helper
// still answers; it does not grow; what it sends keeps the capture order.
TEST(Helper, FullPipeKeepsOrderAndBoundsAndCountsDrops)
{
    TVethPair veth;
    if (!veth.Created())
        GTEST_SKIP() << "cannot create a veth pair here";
    TWatchdog watchdog(60000, "a helper whose reader stopped reading");
    THelperRun run({"--adapter", veth.A(), "--buffer", "1048576", "--timeout", "50", "--filter",
                    "udp and dst port 4242"},
                   true);
    ASSERT_NE(run.Report("ready "), "");

    // Numbered frames into the pair; each round is far more than the pipe
    // and the kernel buffer hold together.
    constexpr std::uint32_t kRound = 15000;
    constexpr size_t kPayload = 400;
    const int raw = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex(veth.B().c_str()));
    to.sll_halen = ETH_ALEN;
    std::vector<std::uint8_t> frame = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0x00,
        0x45, 0x00, 0x01, 0xAC, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
        0xC0, 0x00, 0x02, 0x01, 0xC6, 0x33, 0x64, 0x02,  // 192.0.2.1 -> 198.51.100.2
        0x04, 0xD2, 0x10, 0x92, 0x01, 0x98, 0x00, 0x00}; // 1234 -> 4242, length 408
    frame.resize(14 + 20 + 8 + kPayload, 0x5A);
    std::uint32_t sent = 0;
    const auto sendRound = [&] {
        for (std::uint32_t i = 0; i < kRound; ++i, ++sent) {
            const std::uint32_t seq = htonl(sent);
            std::memcpy(frame.data() + 14 + 20 + 8, &seq, 4);
            ASSERT_EQ(sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      ssize_t(frame.size()));
        }
    };
    const auto rssKiB = [&] { return std::stol(StatusField(run.Pid(), "VmRSS")); };
    // A frame sent on a veth reaches the capture in the kernel's own time (a
    // softirq, later under load): ask again, for two seconds at most, until
    // all that was sent is in.
    const auto countersOnceIn = [&](unsigned long expected) {
        auto counters = run.Counters();
        for (int i = 0; i < 100 && counters.first < expected; ++i) {
            usleep(20000);
            counters = run.Counters();
        }
        return counters;
    };

    sendRound();
    const auto [received1, dropped1] = countersOnceIn(kRound);
    ASSERT_EQ(received1, kRound) << "the helper answers while its output is full";
    const long rss1 = rssKiB();
    sendRound();
    sendRound();
    const auto [received2, dropped2] = countersOnceIn(3 * kRound);
    EXPECT_EQ(received2, 3 * kRound);
    EXPECT_GT(dropped2, dropped1) << "the kernel drops what the helper cannot take";
    EXPECT_LT(rssKiB() - rss1, 1024) << "the helper grew while its reader did not read";
    close(raw);

    // Now read everything that was sent: in capture order, each once, as
    // many as the kernel did not drop.
    const int out = dup(run.Out());
    FILE* stream = fdopen(out, "r");
    ASSERT_NE(stream, nullptr);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* reader = pcap_fopen_offline(stream, errbuf);
    ASSERT_NE(reader, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(reader), DLT_EN10MB);
    const unsigned long delivered = received2 - dropped2;
    std::vector<std::uint32_t> seen;
    for (unsigned long i = 0; i < delivered; ++i) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        ASSERT_EQ(pcap_next_ex(reader, &header, &data), 1) << "packet " << i;
        ASSERT_EQ(header->caplen, 14 + 20 + 8 + kPayload);
        std::uint32_t seq;
        std::memcpy(&seq, data + 14 + 20 + 8, 4);
        seen.push_back(ntohl(seq));
    }
    ASSERT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a packet came twice";
    EXPECT_EQ(seen.front(), 0u) << "the first packets were sent before the pipe was full";
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    pcap_close(reader);
}

// ---------------------------------------------------------------------------

enum class EndBy { Sigterm, OutputClosed, StarterGone };

struct EndCase {
    const char* name;
    EndBy by;
    bool outputFull; // the helper waits for room in its output meanwhile
};

class HelperEndTest : public testing::TestWithParam<EndCase> {};

// Whether it is waiting for packets or for room in its output, the helper
// ends when told to, when nobody reads its output, and when its starter is
// gone, with exit status 0.
TEST_P(HelperEndTest, EndsWithStatusZero)
{
    const auto& c = GetParam();
    TWatchdog watchdog(30000, "ending the helper");
    TUdpSocket receiver, sender;
    THelperRun run({"--adapter", "lo", "--filter", "udp and dst port " + std::to_string(receiver.Port())}, true);
    ASSERT_NE(run.Report("ready "), "");
    if (c.outputFull) {
        // More than the pipe holds, and no reader.
        for (int i = 0; i < 1000; ++i)
            sender.SendTo(receiver.Port(), 1000);
        run.Counters();
    }
    switch (c.by) {
    case EndBy::Sigterm: kill(run.Pid(), SIGTERM); break;
    case EndBy::OutputClosed: run.CloseOutput(); break;
    case EndBy::StarterGone: run.CloseControl(); break;
    }
    EXPECT_EQ(run.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Helper, HelperEndTest, testing::ValuesIn(std::vector<EndCase>{
    // name                     ended by              output full
    {"SigtermWhileIdle",        EndBy::Sigterm,       false},
    {"SigtermWhileFull",        EndBy::Sigterm,       true },
    {"OutputClosedWhileIdle",   EndBy::OutputClosed,  false},
    {"OutputClosedWhileFull",   EndBy::OutputClosed,  true },
    {"StarterGoneWhileIdle",    EndBy::StarterGone,   false},
    {"StarterGoneWhileFull",    EndBy::StarterGone,   true },
}), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// As an ordinary user: only the helper may hold capture privileges, and
// when it cannot capture, the text says what to do.

struct OrdinaryUserCase {
    const char* name;
    bool fileCapabilities; // setcap on the helper
    mode_t mode;           // of the helper, owned by root:root
    bool captures;
    std::vector<std::string> texts; // in LastError; HELPER stands for its path
};

class OrdinaryUserTest : public testing::TestWithParam<OrdinaryUserCase> {};

TEST_P(OrdinaryUserTest, OnlyTheHelperMayCapture)
{
    const auto& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set capabilities and become another user";
    TWatchdog watchdog(30000, "capturing as an ordinary user");
    TTempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string helper = dir.File("varno-capture");
    std::filesystem::copy_file(kHelper, helper);
    ASSERT_EQ(chmod(helper.c_str(), c.mode), 0);
    if (c.fileCapabilities) {
        if (captest::Run("setcap cap_net_raw,cap_net_admin=eip " + helper) != 0)
            GTEST_SKIP() << "cannot set file capabilities here";
    }
    TUdpSocket receiver, sender;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::map<std::string, std::string> report;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            report["error"] = "setuid failed";
        } else {
            SetCaptureHelperDir(dir.Path());
            TSnoop s;
            TCaptureLog log;
            s.OnCapture = log.Handler();
            s.SetAdapterName("lo");
            s.Filter = "udp and dst port " + std::to_string(receiver.Port());
            s.Open();
            report["active"] = s.Active() ? "1" : "0";
            report["lasterror"] = s.LastError();
            report["self"] = PowerfulCapabilities(getpid());
            if (s.Active()) {
                const auto helpers = HelperChildren();
                report["helper"] = helpers.size() == 1 ? PowerfulCapabilities(helpers[0]) : "no helper";
                sender.SendTo(receiver.Port(), 10);
                report["captured"] = log.WaitFor(1) ? "1" : "0";
                s.Close();
            }
        }
        std::string text;
        for (const auto& [key, value] : report)
            text += key + "=" + value + "\n";
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    std::istringstream in(THelperRun::ReadAll(fds[0]));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::map<std::string, std::string> report;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_EQ(report["error"], "");
    EXPECT_EQ(report["self"], kNoCapabilities);
    EXPECT_EQ(report["active"], c.captures ? "1" : "0") << report["lasterror"];
    if (c.captures) {
        EXPECT_EQ(report["helper"], kNoCapabilities);
        EXPECT_EQ(report["captured"], "1");
    }
    for (std::string text : c.texts) {
        if (const auto at = text.find("HELPER"); at != std::string::npos)
            text.replace(at, 6, helper);
        EXPECT_NE(report["lasterror"].find(text), std::string::npos) << report["lasterror"];
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, OrdinaryUserTest, testing::ValuesIn(std::vector<OrdinaryUserCase>{
    {"HelperWithCapabilities", true, 0755, true, {}},
    {"HelperWithoutCapabilities", false, 0755, false,
     {"Operation not permitted", "the capture helper varno-capture: setcap cap_net_raw,cap_net_admin=eip HELPER"}},
    {"NotInTheHelpersGroup", true, 0750, false,
     {"Snoop Error: Cannot run the capture helper HELPER: Permission denied",
      "only members of the group root may capture: sudo adduser nobody root, then log in again"}},
}), [](const auto& info) { return std::string(info.param.name); });

} // namespace
