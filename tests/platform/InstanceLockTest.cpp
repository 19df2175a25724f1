// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/InstanceLock.h"

#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A folder of its own per test; the lock's holders are other processes.
class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("varno-instance-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "VarnoTray.instance").string();
    }
    void TearDown() override
    {
        // Only the processes this test started, by their ids. The program a
        // holder started is not our child: it is killed, not waited for.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
        }
        fs::remove_all(dir_);
    }

    struct Holder {
        pid_t pid = -1;
        int keep = -1;       // closing it lets the holder end normally
        pid_t started = -1;  // the program it started, if asked to
    };

    // A process that takes the lock, says so through a pipe, and holds it
    // until its end of another pipe is closed (then it ends normally) or it
    // is killed. With startProgram it first starts a program that outlives
    // it.
    Holder StartHolder(bool startProgram = false)
    {
        int ready[2], keep[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(keep), 0);
        Holder h;
        h.pid = ::fork();
        if (h.pid == 0) {
            ::close(ready[0]);
            ::close(keep[1]);
            int code = 0;
            {
                auto lock = TInstanceLock::TryAcquire(path_);
                pid_t started = 0;
                if (lock && startProgram) {
                    // Until it execs, the new process is a copy of the holder
                    // with all its files; the end of this pipe (closed on
                    // exec) tells when it has become the program.
                    int execd[2];
                    if (::pipe2(execd, O_CLOEXEC) != 0)
                        ::_exit(3);
                    if ((started = ::fork()) == 0) {
                        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
                        ::_exit(127);
                    }
                    ::close(execd[1]);
                    char byte;
                    while (::read(execd[0], &byte, 1) > 0) {
                    }
                    ::close(execd[0]);
                }
                const struct {
                    char held;
                    pid_t started;
                } msg{lock ? 'y' : 'n', started};
                [[maybe_unused]] ssize_t n = ::write(ready[1], &msg, sizeof msg);
                char byte;
                while (::read(keep[0], &byte, 1) > 0) {
                }
                code = lock ? 0 : 1;
            }
            ::_exit(code);
        }
        children_.push_back(h.pid);
        ::close(ready[1]);
        ::close(keep[0]);
        h.keep = keep[1];
        struct {
            char held;
            pid_t started;
        } msg{};
        EXPECT_EQ(::read(ready[0], &msg, sizeof msg), ssize_t(sizeof msg));
        ::close(ready[0]);
        EXPECT_EQ(msg.held, 'y') << "the holder did not get the lock";
        h.started = msg.started;
        if (h.started > 0)
            children_.push_back(h.started);
        return h;
    }

    // Ends the holder: normally (signal 0) or by the signal.
    void End(Holder& h, int signal)
    {
        if (signal)
            ::kill(h.pid, signal);
        ::close(h.keep);
        ::waitpid(h.pid, nullptr, 0);
        std::erase(children_, h.pid);
    }

    fs::path dir_;
    std::string path_;
    std::vector<pid_t> children_;
};

TEST_F(InstanceLock, OneHolderAtATimeAndTheNextAfterItEnds)
{
    struct Case {
        const char* what;
        int endWith;   // 0: the holder ends normally
        bool fileLeft; // the lock file after the holder's end
    };
    const Case cases[] = {
        {"holder ended normally", 0, false},
        {"holder killed", SIGKILL, true},
        {"holder ended by SIGTERM", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder = StartHolder();
        EXPECT_EQ(TInstanceLock::TryAcquire(path_), nullptr);
        EXPECT_EQ(TInstanceLock::TryAcquire(path_), nullptr) << "a refusal takes nothing away";
        End(holder, c.endWith);
        EXPECT_EQ(fs::exists(path_), c.fileLeft);
        auto lock = TInstanceLock::TryAcquire(path_);
        ASSERT_NE(lock, nullptr);
    }
}

TEST_F(InstanceLock, ReleaseRemovesTheFile)
{
    {
        auto lock = TInstanceLock::TryAcquire(path_);
        ASSERT_NE(lock, nullptr);
        EXPECT_TRUE(fs::is_regular_file(path_));
        EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // Within one process the lock is no different: a second copy of the
        // program is a second open file.
        EXPECT_EQ(TInstanceLock::TryAcquire(path_), nullptr);
    }
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_NE(TInstanceLock::TryAcquire(path_), nullptr);
}

TEST_F(InstanceLock, AProgramStartedByTheHolderDoesNotKeepTheLock)
{
    Holder holder = StartHolder(true);
    ASSERT_GT(holder.started, 0);
    End(holder, SIGKILL);
    ASSERT_EQ(::kill(holder.started, 0), 0) << "the program the holder started has ended";
    // It still runs; the lock must be free anyway.
    EXPECT_NE(TInstanceLock::TryAcquire(path_), nullptr);
}

TEST_F(InstanceLock, FilesThatAreNotTheLockAreRefused)
{
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const fs::path& dir);
    };
    const Case cases[] = {
        {"a symbolic link", [](const std::string& p, const fs::path& d) { fs::create_symlink(d / "target", p); }},
        {"a folder", [](const std::string& p, const fs::path&) { fs::create_directory(p); }},
        {"a FIFO", [](const std::string& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a file of another user",
         [](const std::string& p, const fs::path&) {
             const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        c.make(path_, dir_);
        EXPECT_THROW(TInstanceLock::TryAcquire(path_), Exception);
        EXPECT_FALSE(fs::exists(dir_ / "target")) << "followed the link";
    }
}

// Processes that take and let go of the lock in a loop, each checking that
// nobody else holds it while it does: a token file that only a holder may
// create. Taking the lock races with holders removing the file as they end.
TEST_F(InstanceLock, NeverTwoHoldersWhileHoldersComeAndGo)
{
    const std::string token = (dir_ / "token").string();
    std::vector<pid_t> workers;
    for (int w = 0; w < 6; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int held = 0;
            for (int i = 0; i < 20000; ++i) {
                auto lock = TInstanceLock::TryAcquire(path_);
                if (!lock)
                    continue;
                const int fd = ::open(token.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0)
                    ::_exit(1); // someone else holds it too
                ::close(fd);
                ++held;
                ::unlink(token.c_str());
            }
            ::_exit(held > 0 ? 0 : 2);
        }
        workers.push_back(pid);
    }
    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 1) << "two holders at once";
    }
    EXPECT_FALSE(fs::exists(path_));
}

} // namespace
