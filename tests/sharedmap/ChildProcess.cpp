// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped at 0 so that poll never gets a negative, unbounded
// wait. For example, a deadline passed 5 ms ago gives 0.
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : int(left.count());
}

// Starts argv[0] (searched on PATH) with pipes on its standard input and output, and on its
// standard error only when err is given; otherwise the child inherits this process's standard
// error. On return, in holds the write end of the child's input and out the read end of its
// output.
pid_t Spawn(const std::vector<std::string>& argv, int& in, int& out, int* err)
{
    int inPipe[2], outPipe[2], errPipe[2] = {-1, -1};
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        (err && pipe2(errPipe, O_CLOEXEC) != 0))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptors 0, 1 and 2, so the child keeps these copies while
    // the O_CLOEXEC originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (err)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence strerror(rc). The char
    // pointers borrow from argv, which outlives the call.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. Without this, reads on out would never see end of output
    // after the child exits.
    close(inPipe[0]);
    close(outPipe[1]);
    if (err)
        close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        if (err)
            close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // A child that ends before reading its input must not kill us with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    in = inPipe[1];
    out = outPipe[0];
    if (err)
        *err = errPipe[0];
    return pid;
}

// Shell-style status: the exit code, or 128 plus the signal number (SIGKILL, 9, gives 137). -1
// covers any other state.
int StatusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

} // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& argv)
{
    pid_ = Spawn(argv, in_, out_, nullptr);
}

TChildProcess::~TChildProcess()
{
    // A set status_ means the child was already reaped, so its pid may belong to someone else by
    // now and must not be signalled.
    if (!status_) {
        Kill(SIGKILL);
        Wait();
    }
    CloseInput();
    if (out_ >= 0)
        close(out_);
}

// One poll and at most one read of up to 4096 bytes. It returns true only when bytes were
// appended. A time-out returns false but leaves eof_ unset, so later calls can still read.
bool TChildProcess::Fill(int timeoutMs)
{
    if (eof_)
        return false;
    pollfd pfd{out_, POLLIN, 0};
    int rc;
    do
        rc = poll(&pfd, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    // A read of 0 or an error marks the output as ended for good; every later Fill returns false
    // at once.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(buf, size_t(n));
    return true;
}

std::optional<std::string> TChildProcess::ReadLine(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // With "held\nx" buffered, this returns "held" and keeps "x" for the next call or for
        // ReadToEnd.
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // A failed Fill with time left and no end of output just polls again. Text after the last
        // newline is never returned as a line.
        if (!Fill(Remaining(deadline)) && (eof_ || Remaining(deadline) == 0))
            return std::nullopt;
    }
}

std::string TChildProcess::ReadToEnd(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Returns whatever was gathered by the deadline, even when the output has not ended.
    while (!eof_ && Remaining(deadline) > 0)
        Fill(Remaining(deadline));
    std::string all;
    all.swap(buffer_);
    return all;
}

void TChildProcess::Write(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        // Partial writes are continued. A child that closed its input makes write fail with EPIPE,
        // since SIGPIPE is ignored, and this throws.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
        done += size_t(n);
    }
}

void TChildProcess::CloseInput()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void TChildProcess::Kill(int signal)
{
    if (!status_)
        kill(pid_, signal);
}

int TChildProcess::Wait()
{
    if (!status_) {
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        // Caching the status makes repeated Wait calls return the same value, and turns Kill into
        // a no-op afterwards.
        status_ = StatusOf(raw);
    }
    return *status_;
}

// Polls the output, the error text and the input together, so the child never stalls on a full
// pipe while this side stalls on another. The loop ends when both outputs end or the deadline
// passes.
TRunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, int timeoutMs)
{
    int in = -1, out = -1, err = -1;
    const pid_t pid = Spawn(argv, in, out, &err);
    size_t written = 0;
    if (input.empty()) {
        close(in);
        in = -1;
    }
    TRunResult result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while ((out >= 0 || err >= 0) && Remaining(deadline) > 0) {
        // Descriptors already closed stay -1 here; poll skips negative descriptors and reports no
        // events for them.
        pollfd pfds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
        if (poll(pfds, 3, Remaining(deadline)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out : err;
            if (fd < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.Out : result.Err).append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        if (in >= 0 && (pfds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in, input.data() + written, input.size() - written);
            if (n > 0)
                written += size_t(n);
            // A short write leaves the rest for the next round. Closing after the last byte lets
            // the child see end of input.
            if (n < 0 || written == input.size()) {
                close(in);
                in = -1;
            }
        }
    }
    for (int fd : {in, out, err})
        if (fd >= 0)
            close(fd);
    // The child is killed only on time-out. Otherwise its outputs have ended and waitpid blocks
    // until it exits.
    if (Remaining(deadline) == 0)
        kill(pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.Status = StatusOf(raw);
    return result;
}
