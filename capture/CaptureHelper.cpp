// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/CaptureHelper.h"

#include "capture/HelperProtocol.h"
#include "platform/ProgramFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Made on first use: a program may set the folder while its globals are
// being initialised.
struct THelperDir {
    std::mutex Mutex;
    std::string Dir;
};
THelperDir& HelperDir()
{
    static THelperDir dir;
    return dir;
}

constexpr std::size_t kStreamBuffer = 256 * 1024;
// Opening an adapter with a large kernel buffer takes a moment; a helper
// that has not answered by then is taken for hung.
constexpr int kOpenAnswerMs = 30000;
// How long a request for the counters may wait for the answer.
constexpr int kCountersAnswerMs = 1000;
// How long the end of a helper is waited for after SIGTERM before SIGKILL.
constexpr int kEndMs = 2000;

using TClock = std::chrono::steady_clock;

int RemainingMs(TClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return int(std::max<long long>(left, 0));
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A descriptor moved above the standard ones and the helper's status
// descriptor, so that the spawn's dup2 steps never meet each other.
int MovedHigh(int fd)
{
    if (fd > 3)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Why the helper could not be started, and what to do about it.
std::string SpawnErrorText(const std::string& path, int error)
{
    if (error == ENOENT)
        return "Snoop Error: The capture helper " + path + " is missing (it belongs beside the program)";
    std::string text = "Snoop Error: Cannot run the capture helper " + path + ": " + std::strerror(error);
    struct stat st {};
    if ((error == EACCES || error == EPERM) && stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXGRP) &&
        !(st.st_mode & S_IXOTH)) {
        // The usual installation: only the members of the helper's group may
        // run it.
        const group* g = getgrgid(st.st_gid);
        const std::string groupName = g ? g->gr_name : std::to_string(st.st_gid);
        const passwd* pw = getpwuid(getuid());
        const std::string user = pw ? pw->pw_name : std::to_string(getuid());
        text += " (only members of the group " + groupName + " may capture: sudo adduser " + user + " " +
                groupName + ", then log in again)";
    }
    return text;
}

struct TPipe {
    int Read = -1, Write = -1;
    bool Open()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        Read = MovedHigh(fds[0]);
        Write = MovedHigh(fds[1]);
        return Read >= 0 && Write >= 0;
    }
    ~TPipe()
    {
        CloseFd(Read);
        CloseFd(Write);
    }
};

} // namespace

std::string CaptureHelperDir()
{
    {
        THelperDir& d = HelperDir();
        std::lock_guard lock(d.Mutex);
        if (!d.Dir.empty())
            return d.Dir;
    }
    return ProgramFiles().HelperDir;
}

void SetCaptureHelperDir(const std::string& dir)
{
    THelperDir& d = HelperDir();
    std::lock_guard lock(d.Mutex);
    d.Dir = dir;
    if (!d.Dir.empty() && d.Dir.back() != '/')
        d.Dir += '/';
}

std::string CaptureHelperPath() { return CaptureHelperDir() + "varno-capture"; }

std::shared_ptr<TCaptureHelper> TCaptureHelper::Start(const TLiveCaptureOptions& Options, std::string& Error)
{
    const std::string path = CaptureHelperPath();
    TPipe data, status, control;
    if (!data.Open() || !status.Open() || !control.Open()) {
        Error = std::string("Snoop Error: Cannot create the capture helper's pipes: ") + std::strerror(errno);
        return nullptr;
    }
    // Room for the packets that arrive while a batch is being handled;
    // without it the default 64 KiB would do.
    fcntl(data.Write, F_SETPIPE_SZ, 1024 * 1024);

    std::vector<std::string> arguments = HelperProtocol::Arguments(Options);
    arguments.insert(arguments.begin(), path);
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control.Read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, data.Write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, status.Write, HelperProtocol::StatusFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own: Ctrl-C in the tray's terminal is the tray's to
    // handle, and the tray then stops the helper.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        Error = SpawnErrorText(path, spawned);
        return nullptr;
    }

    std::shared_ptr<TCaptureHelper> helper(new TCaptureHelper);
    helper->FPid = pid;
    std::swap(helper->FDataFd, data.Read);
    std::swap(helper->FStatusFd, status.Read);
    std::swap(helper->FControlFd, control.Write);
    CloseFd(data.Write);
    CloseFd(status.Write);
    CloseFd(control.Read);
    SetNonBlocking(helper->FDataFd);
    SetNonBlocking(helper->FStatusFd);
    SetNonBlocking(helper->FControlFd);

    // The first report says whether the adapter opened.
    bool ready;
    {
        std::lock_guard lock(helper->FStatusMutex);
        const auto deadline = TClock::now() + std::chrono::milliseconds(kOpenAnswerMs);
        while (!helper->FHaveCounters && helper->FEndReason.empty() && !helper->FStatusEnded &&
               RemainingMs(deadline) > 0)
            helper->ReadStatus(RemainingMs(deadline));
        ready = helper->FHaveCounters;
        if (!ready && !helper->FEndReason.empty())
            Error = helper->FEndReason;
        else if (!ready && helper->FStatusEnded)
            Error = "Snoop Error: The capture helper " + path + " ended without an answer (" +
                    (helper->Reap(kEndMs), helper->ExitText()) + ")";
        else if (!ready)
            Error = "Snoop Error: The capture helper " + path + " did not answer";
    }
    if (!ready) {
        helper->Finish();
        return nullptr;
    }

    // The savefile stream, through stdio's buffer: libpcap reads a record in
    // two small reads.
    cookie_io_functions_t io{};
    io.read = &TCaptureHelper::CookieRead;
    io.close = &TCaptureHelper::CookieClose;
    auto* cookie = new std::shared_ptr<TCaptureHelper>(helper);
    FILE* stream = fopencookie(cookie, "r", io);
    if (!stream) {
        delete cookie;
        Error = std::string("Snoop Error: Cannot read the capture helper's output: ") + std::strerror(errno);
        helper->Finish();
        return nullptr;
    }
    setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
    helper->FStream = stream;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    helper->FHandle = pcap_fopen_offline(stream, errbuf);
    if (!helper->FHandle) {
        Error = std::string(errbuf, strnlen(errbuf, sizeof errbuf));
        std::fclose(stream); // ends the helper
        return nullptr;
    }
    return helper;
}

TCaptureHelper::~TCaptureHelper() { Finish(); }

ssize_t TCaptureHelper::CookieRead(void* Cookie, char* Buffer, std::size_t Size)
{
    return (*static_cast<std::shared_ptr<TCaptureHelper>*>(Cookie))->ReadStream(Buffer, Size);
}

int TCaptureHelper::CookieClose(void* Cookie)
{
    auto* helper = static_cast<std::shared_ptr<TCaptureHelper>*>(Cookie);
    (*helper)->FHandle = nullptr;
    (*helper)->FStream = nullptr;
    (*helper)->Finish();
    delete helper;
    return 0;
}

// Fills stdio's buffer with what the pipe holds, waiting for at least one
// byte, the end of the stream or a stop request.
ssize_t TCaptureHelper::ReadStream(char* Buffer, std::size_t Size)
{
    if (FStreamEnded || FDataFd < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(FDataFd, Buffer, Size);
        if (n > 0)
            return n;
        if (n == 0) {
            FStreamEnded = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -1;
        // The rest of a record is on its way; a stop request ends the wait.
        if (FStopRequested && FStopRequested()) {
            errno = EINTR;
            return -1;
        }
        pollfd p{FDataFd, POLLIN, 0};
        poll(&p, 1, 100);
    }
}

std::size_t TCaptureHelper::Buffered() const
{
    // What stdio holds and libpcap has not read yet: glibc's FILE keeps it
    // between these two (as gnulib's freadahead reads it).
    return FStream ? std::size_t(FStream->_IO_read_end - FStream->_IO_read_ptr) : 0;
}

bool TCaptureHelper::WaitForPacket(int WaitMs)
{
    // Bytes already read: no system call for the packets of a chunk.
    if (Buffered() > 0 || FStreamEnded || FDataFd < 0)
        return true;
    {
        // The reports are taken in once a chunk, so that the channel never
        // fills. The main thread may be waiting for an answer on it: it
        // takes them in then.
        std::unique_lock lock(FStatusMutex, std::try_to_lock);
        if (lock.owns_lock())
            ReadStatus(0);
    }
    pollfd p{FDataFd, POLLIN, 0};
    return poll(&p, 1, std::max(WaitMs, 0)) > 0;
}

std::string TCaptureHelper::EndReason()
{
    std::lock_guard lock(FStatusMutex);
    // The helper reports before it ends; its end closes the channel.
    const auto deadline = TClock::now() + std::chrono::milliseconds(kEndMs);
    while (!FStatusEnded && RemainingMs(deadline) > 0)
        ReadStatus(RemainingMs(deadline));
    if (!FEndReason.empty())
        return FEndReason;
    Reap(kEndMs);
    return "the capture helper ended (" + ExitText() + ")";
}

bool TCaptureHelper::Counters(TSnoopStats& Result)
{
    std::lock_guard lock(FStatusMutex);
    if (FControlFd >= 0 && !FStatusEnded && ::write(FControlFd, &HelperProtocol::CountersRequest, 1) == 1) {
        const unsigned long long request = ++FRequested;
        const auto deadline = TClock::now() + std::chrono::milliseconds(kCountersAnswerMs);
        while (FAnswered < request && !FStatusEnded && RemainingMs(deadline) > 0)
            ReadStatus(RemainingMs(deadline));
    }
    if (!FHaveCounters)
        return false;
    Result = FCounters;
    return true;
}

bool TCaptureHelper::ReadStatus(int WaitMs)
{
    if (FStatusEnded || FStatusFd < 0)
        return false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(FStatusFd, chunk, sizeof chunk);
        if (n > 0) {
            FStatusText.append(chunk, std::size_t(n));
            for (std::size_t nl; (nl = FStatusText.find('\n')) != std::string::npos;) {
                TakeStatusLine(FStatusText.substr(0, nl));
                FStatusText.erase(0, nl + 1);
            }
            // A run without an end is no line of the helper's.
            if (FStatusText.size() > HelperProtocol::MaxLineLength)
                FStatusText.clear();
            // Taken in as it comes; waiting only until something came.
            WaitMs = 0;
            continue;
        }
        if (n == 0) {
            FStatusEnded = true;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || WaitMs <= 0)
            return errno == EAGAIN;
        pollfd p{FStatusFd, POLLIN, 0};
        if (poll(&p, 1, WaitMs) <= 0)
            return true;
        WaitMs = 0;
    }
}

void TCaptureHelper::TakeStatusLine(const std::string& Line)
{
    using namespace HelperProtocol;
    const std::optional<TMessage> message = Parse(Line);
    if (!message)
        return;
    switch (message->Kind) {
    case TMessageKind::Ready:
    case TMessageKind::Stats:
        FCounters = {message->Counters.Received, message->Counters.Dropped, message->Counters.IfDropped};
        FHaveCounters = true;
        if (message->Kind == TMessageKind::Stats)
            FAnswered = std::max<unsigned long long>(FAnswered, message->Answered);
        break;
    case TMessageKind::Error:
    case TMessageKind::End:
        FEndReason = message->Text;
        break;
    }
}

bool TCaptureHelper::Reap(int WaitMs)
{
    std::lock_guard lock(FReapMutex);
    if (FReaped || FPid <= 0)
        return true;
    const auto deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(FPid, &status, WNOHANG);
        if (r == FPid || (r < 0 && errno != EINTR)) {
            FReaped = true;
            FExitStatus = r == FPid ? status : 0;
            return true;
        }
        if (RemainingMs(deadline) <= 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string TCaptureHelper::ExitText() const
{
    if (!FReaped)
        return "still running";
    if (WIFSIGNALED(FExitStatus))
        return std::string("ended by signal ") + std::to_string(WTERMSIG(FExitStatus));
    return "exit status " + std::to_string(WEXITSTATUS(FExitStatus));
}

void TCaptureHelper::Finish()
{
    {
        std::lock_guard lock(FReapMutex);
        if (!FReaped && FPid > 0)
            kill(FPid, SIGTERM);
    }
    // Its stream, its requests and its reports go; it ends at SIGTERM or
    // at the closed pipes, whichever it sees first.
    CloseFd(FDataFd);
    CloseFd(FControlFd);
    {
        std::lock_guard lock(FStatusMutex);
        CloseFd(FStatusFd);
        FStatusEnded = true;
    }
    if (!Reap(kEndMs)) {
        kill(FPid, SIGKILL);
        std::lock_guard lock(FReapMutex);
        int status = 0;
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FReaped = true;
        FExitStatus = status;
    }
}
