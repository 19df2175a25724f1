// SPDX-License-Identifier: GPL-3.0-or-later
// RunCommandLine: how a command line becomes a process, what the process
// inherits, and how long the caller waits.

#include "namequery/NameQueryThreadClass.h"
#include "namequery/WinExc32.h"
#include "platform/Paths.h"
#include "platform/Threads.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct CommandCase {
    const char* Name;
    std::string CommandLine; // "%F" stands for the output file
    std::string Expected;    // the output file's text; "-" for no file
};

// Replaces each %F in the line with the file path.
std::string WithFile(std::string line, const std::string& file)
{
    for (size_t at; (at = line.find("%F")) != std::string::npos;)
        line.replace(at, 2, file);
    return line;
}

// After -c or /c the shell gets the rest of the line as one text, so "a  b" keeps its two blanks.
// Blanks before the program are skipped, and a plain program gets its arguments split. With
// INFINITE the call returns only after the command ends, and SW_HIDE ties stderr to /dev/null. A
// missing program, a missing interpreter and an empty line all leave no file, and the call still
// returns.
TEST(RunCommandLine, StartsTheCommandAndWaitsForIt)
{
    // clang-format off
    const CommandCase cases[] = {
        {"interpreter gets the rest verbatim", "/bin/sh -c echo 'a  b'   \"c\" >%F",           "a  b c\n"},
        {"windows-style switch",               "/bin/sh /c echo x>%F",                       "x\n"},
        {"blanks around the program",          "   /bin/sh    -c   echo y >%F",              "y\n"},
        {"program with plain arguments",       "/usr/bin/touch %F",                           ""},
        {"waits for the end",                  "/bin/sh -c sleep 0.3; echo done >%F",         "done\n"},
        {"hidden: no terminal streams",        "/bin/sh -c readlink /proc/self/fd/2 >%F",     "/dev/null\n"},
        {"missing program reports nothing",    "/nonexistent/varno-helper -c echo z >%F",     "-"},
        {"missing interpreter",                " -c echo z >%F",                              "-"},
        {"empty command line",                 "",                                            "-"},
    };
    // clang-format on
    nqtest::TempDir dir;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.Path() + "/out.txt";
        // A file left by an earlier case is removed so that it cannot make this case pass.
        DeleteFile(file);
        RunCommandLine(WithFile(c.CommandLine, file).c_str(), SW_HIDE, INFINITE);
        if (std::string(c.Expected) == "-")
            EXPECT_FALSE(FileExists(file));
        else
            EXPECT_EQ(nqtest::ReadFile(file), c.Expected);
    }
}

// A null command line must return without a crash.
TEST(RunCommandLine, NullCommandLineIsIgnored) { RunCommandLine(nullptr, SW_HIDE, INFINITE); }

TEST(RunCommandLine, CommandInheritsNoDescriptorsOfTheCaller)
{
    nqtest::TempDir dir;
    const int fd = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    // Descriptor 200 is open in the caller and is not marked close-on-exec. ls lists 0, 1 and 2
    // plus the directory descriptor it opens itself, so any entry above 3 was inherited.
    ASSERT_EQ(dup2(fd, 200), 200);
    const std::string file = dir.Path() + "/fds.txt";
    RunCommandLine(("/bin/sh -c ls /proc/self/fd >" + file).c_str(), SW_HIDE, INFINITE);
    close(200);
    close(fd);
    const std::vector<std::string> listed = SplitTextLines(nqtest::ReadFile(file));
    ASSERT_FALSE(listed.empty());
    for (const std::string& entry : listed)
        EXPECT_LE(std::stoi(entry), 3) << "leaked descriptor " << entry;
}

TEST(RunCommandLine, LimitedWaitReturnsAndTheProcessGoesOnAndIsReaped)
{
    nqtest::TempDir dir;
    const std::string pidFile = dir.Path() + "/pid";
    const std::string command = "/bin/sh -c echo $$ >" + pidFile + "; exec sleep 60";
    const auto started = std::chrono::steady_clock::now();
    // A 200 ms wait must return long before the 60 s sleep ends. Because exec keeps the shell's
    // pid for sleep, the pid file names the still running process.
    RunCommandLine(command.c_str(), SW_HIDE, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    ASSERT_TRUE(MainThread::WaitUntil([&] { return !nqtest::ReadFile(pidFile).empty(); }, 10000));
    const pid_t pid = pid_t(std::stoi(nqtest::ReadFile(pidFile)));
    EXPECT_EQ(kill(pid, 0), 0) << "the command still runs after the wait";
    // After SIGKILL, /proc/pid disappears only once the dead child is reaped, so its vanishing
    // shows that no zombie stays behind.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // No zombie stays behind once it has ended.
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(MainThread::WaitUntil([&] { return !FileExists(proc); }, 10000));
}

TEST(RunCommandLine, NoWaitReturnsAtOnce)
{
    nqtest::TempDir dir;
    const std::string file = dir.Path() + "/late.txt";
    const std::string gate = dir.Path() + "/gate";
    // The command cannot finish before the caller opens the gate.
    const std::string command = "/bin/sh -c while [ ! -e " + gate + " ]; do sleep 0.05; done; echo late >" + file;
    // A wait of 0 returns at once. The file can appear only after the gate is created, so the
    // command went on running after the call returned.
    RunCommandLine(command.c_str(), SW_HIDE, 0);
    EXPECT_FALSE(FileExists(file));
    { std::ofstream(gate).put('x'); }
    EXPECT_TRUE(MainThread::WaitUntil([&] { return nqtest::ReadFile(file) == "late\n"; }, 10000));
}

TEST(FindCommandInterpreter, PicksAnExistingShell)
{
    std::string interpreter = "unchanged";
    // interpreter is overwritten with the path of one of three shells, and that path must exist.
    FindCommandInterpreter(interpreter);
    EXPECT_TRUE(interpreter == "/bin/sh" || interpreter == "/usr/bin/sh" || interpreter == "/bin/bash")
        << interpreter;
    EXPECT_TRUE(FileExists(interpreter));
}

// dir + "/~nbt" + 17 digits + "-" + digits + "-" + digits + ".tmp"
bool MatchesOutputPattern(const std::string& name, const std::string& dir)
{
    // Checks the ~nbt prefix and the .tmp suffix, then splits the middle at its first two dashes.
    // It expects a 17-digit group followed by two groups of digits, as in
    // ~nbt12345678901234567-42-7.tmp, and a third dash makes the last group fail.
    const std::string head = dir + "/~nbt";
    if (name.rfind(head, 0) != 0 || name.size() < head.size() + 4 || name.substr(name.size() - 4) != ".tmp")
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - 4);
    auto digits = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    const size_t first = middle.find('-');
    const size_t second = first == std::string::npos ? first : middle.find('-', first + 1);
    return first == 17 && second != std::string::npos && digits(middle.substr(0, first)) &&
           digits(middle.substr(first + 1, second - first - 1)) && digits(middle.substr(second + 1));
}

TEST(NameQueryOutputFileName, PrivateTimestampedAndUniqueAcrossThreads)
{
    nqtest::TempDir runtime;
    // XDG_RUNTIME_DIR points at a fresh folder, so every name must lie inside it. Four threads ×
    // 500 calls give 2000 names, and all of them must differ.
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);

    constexpr int Threads = 4, PerThread = 500;
    std::vector<std::vector<std::string>> names(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&names, t] {
            for (int i = 0; i < PerThread; ++i)
                names[size_t(t)].push_back(NameQueryOutputFileName());
        });
    for (auto& w : workers)
        w.join();
    unsetenv("XDG_RUNTIME_DIR");

    std::set<std::string> all;
    for (const auto& list : names)
        for (const std::string& n : list) {
            EXPECT_TRUE(MatchesOutputPattern(n, runtime.Path())) << n;
            all.insert(n);
        }
    EXPECT_EQ(all.size(), size_t(Threads * PerThread));

    // The stamp is the local time of the call.
    std::tm stamp{};
    // Skipping the path and "/~nbt" (5 characters), the first 14 of the 17 digits are read as
    // YYYYMMDDhhmmss. Setting tm_isdst to -1 lets mktime work out daylight time, and the stamp
    // must lie within 300 s of now.
    const std::string digits = all.begin()->substr(runtime.Path().size() + 5, 14);
    ASSERT_NE(strptime(digits.c_str(), "%Y%m%d%H%M%S", &stamp), nullptr) << digits;
    stamp.tm_isdst = -1;
    EXPECT_LT(std::abs(std::difftime(std::time(nullptr), std::mktime(&stamp))), 300.0) << digits;
}

} // namespace
