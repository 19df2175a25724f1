// SPDX-License-Identifier: GPL-3.0-or-later
#include "namequery/NameQueryThreadClass.h"

#include "namequery/WinExc32.h"
#include "platform/Paths.h"
#include "platform/RuntimeFolder.h"
#include "platform/ProgramFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// The parsers never need more than a screenful; a runaway command must not
// fill the memory.
constexpr size_t MaxOutputBytes = 1 << 20;
// WaitForFile's worst case is 9 pauses of 250 ms for the file to appear, one more pause, then 9
// more for it to open: 2250 + 250 + 2250 = 4750 ms.
constexpr auto FilePause = std::chrono::milliseconds(250);
constexpr int FileAttempts = 9;

// Guards g_helperDir, which SetNameQueryHelperDir writes and query threads read through
// NameQueryHelperDir; empty means no override.
std::mutex g_helperMutex;
std::string g_helperDir;

void Pause() { std::this_thread::sleep_for(FilePause); }

// Single quotes keep every character literal for the shell.
std::string ShellQuote(const std::string& text)
{
    // Each quote inside the text becomes '\'' (close the quoted run, add an escaped quote,
    // reopen), so a'b turns into 'a'\''b'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> LoadTextLines(const std::string& fileName)
{
    // O_NOFOLLOW makes open fail on a symbolic link at the output file name. Any open or read
    // failure throws, and Execute reports that through OnError.
    const int fd = open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Exception("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    std::string text;
    char buf[8192];
    // Output past MaxOutputBytes is dropped without error; each read is shortened so the total
    // never crosses the limit.
    while (text.size() < MaxOutputBytes) {
        const ssize_t n = read(fd, buf, std::min(sizeof buf, MaxOutputBytes - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved first because close may change it before the message is built.
            const int err = errno;
            close(fd);
            throw Exception("Cannot read file \"" + fileName + "\". " + std::strerror(err));
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fd);
    return SplitTextLines(text);
}

// Deletes a query's output file however the query ends.
class TOutputFile {
public:
    // Deleting any leftover file of that name before the command runs keeps stale output from
    // being parsed. The destructor deletes it again when the query returns or throws.
    explicit TOutputFile(std::string name) : name_(std::move(name)) { DeleteFile(name_); }
    ~TOutputFile() { DeleteFile(name_); }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

} // namespace

TNameQueryThread::TNameQueryThread(const std::string& AIPAddress) : IPAddress(AIPAddress)
{
    // The object deletes itself when the thread ends, so its creator must not use it after Resume.
    FreeOnTerminate = true;
}

void TNameQueryThread::Execute()
{
    // The creator assigned OnTerminate before Resume and no longer touches
    // the object, so it can be wrapped here: a cancelled token silences it
    // like the other events.
    if (OnTerminate) {
        // The wrapper holds its own copy of the token's shared pointer, so it stays valid after
        // the creator is gone. A null token never silences the handler.
        OnTerminate = [token = Token, handler = std::move(OnTerminate)](TObject* sender) {
            if (!token || !token->Cancelled())
                handler(sender);
        };
    }
    try {
        // Both queries run in turn, and each fills only the fields it finds. Success is reported
        // when any field is set; when nothing is found, neither event is raised.
        QueryNetBIOS();
        QueryReverseName();
        if (!IPName.empty() || !UNCName.empty() || !MacAddress.empty())
            Synchronize([this] { DoSuccess(); });
    } catch (const std::exception& e) {
        // An exception from either query ends both, and values found before it are not reported.
        ErrorText = "Thread Error: " + ExceptionText(e);
        Synchronize([this] { DoError(); });
    }
}

void TNameQueryThread::DoSuccess()
{
    // This runs on the main thread inside Synchronize, so a token cancelled there before this
    // check suppresses the event.
    if (OnSuccess && !Detached())
        OnSuccess(this, IPAddress, IPName, UNCName, MacAddress);
}

void TNameQueryThread::DoError()
{
    if (OnError && !Detached())
        OnError(this, ErrorText);
}

bool TNameQueryThread::QueryNetBIOS()
{
    // The address goes into a shell command line: anything but a plain
    // dotted quad is refused before a command is built.
    if (!IsValidIPv4Address(IPAddress))
        return false;
    // The file object lives to the end of the method, so the output file is deleted on every
    // return path.
    const TOutputFile file(NameQueryOutputFileName());
    // Always the standard shell, whatever FindCommandInterpreter would pick.
    const std::string commandLine = "/bin/sh -c " + ShellQuote(NameQueryHelperDir() + "varno-nbtstat") +
                                    " -A " + IPAddress + " >" + ShellQuote(file.Name());
    // RunCommandLine reports nothing on failure; a command that did not start shows up as a
    // missing file in WaitForFile.
    RunCommandLine(commandLine.c_str(), SW_HIDE, INFINITE);
    if (!WaitForFile(file.Name()))
        return false;
    const TNetBIOSAnswer answer = ParseNetBIOSOutput(LoadTextLines(file.Name()));
    if (!answer.MacAddress.empty())
        MacAddress = answer.MacAddress;
    if (!answer.UNCName.empty())
        UNCName = answer.UNCName;
    // A field this answer lacks keeps the value it had before.
    return !answer.MacAddress.empty() || !answer.UNCName.empty();
}

bool TNameQueryThread::QueryReverseName()
{
    if (!IsValidIPv4Address(IPAddress))
        return false;
    const TOutputFile file(NameQueryOutputFileName());
    std::string interpreter;
    FindCommandInterpreter(interpreter);
    const std::string commandLine = interpreter + " -c " + ShellQuote(NameQueryHelperDir() + "varno-ping") +
                                    " -a " + IPAddress + " -n 1 >" + ShellQuote(file.Name());
    RunCommandLine(commandLine.c_str(), SW_HIDE, INFINITE);
    if (!WaitForFile(file.Name()))
        return false;
    // An empty result means the output held no Pinging line with a name other than the bare
    // address.
    const std::string name = ParseReverseNameOutput(LoadTextLines(file.Name()), IPAddress);
    if (name.empty())
        return false;
    IPName = name;
    return true;
}

bool TNameQueryThread::WaitForFile(const std::string& FileName)
{
    bool seen = false;
    // Phase one waits for the file to exist; phase two retries until it opens for reading and
    // writing and closes without error.
    for (int i = 0; i < FileAttempts; ++i) {
        if (FileExists(FileName)) {
            seen = true;
            break;
        }
        Pause();
    }
    // The extra pause also follows a successful phase one, before the first open attempt.
    Pause();
    if (!seen)
        return false;
    for (int i = 0; i < FileAttempts; ++i) {
        const int fd = open(FileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && close(fd) == 0)
            return true;
        Pause();
    }
    return false;
}

void FindCommandInterpreter(std::string& result)
{
    // The candidates are tried in this order, and the first existing path wins.
    for (const char* candidate : {"/bin/sh", "/usr/bin/sh", "/bin/bash"}) {
        if (FileExists(candidate)) {
            result = candidate;
            return;
        }
    }
}

std::string NameQueryHelperDir()
{
    {
        std::lock_guard lock(g_helperMutex);
        // The lock is released before ProgramFiles is called when there is no override.
        if (!g_helperDir.empty())
            return g_helperDir;
    }
    return ProgramFiles().HelperDir;
}

void SetNameQueryHelperDir(const std::string& dir)
{
    std::lock_guard lock(g_helperMutex);
    g_helperDir = dir;
    // The trailing '/' lets callers append a helper's name directly; an empty dir clears the
    // override.
    if (!g_helperDir.empty() && g_helperDir.back() != '/')
        g_helperDir += '/';
}

bool ParseIPv4Address(std::string_view text, std::array<std::uint8_t, 4>& bytes)
{
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        int value = 0;
        size_t digits = 0;
        // Reading stops after a fourth digit, so "1234" gives digits 4 and fails below. Leading
        // zeros pass: "010" is 10.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        bytes[size_t(part)] = std::uint8_t(value);
    }
    return pos == text.size();
}

bool IsValidIPv4Address(std::string_view text)
{
    std::array<std::uint8_t, 4> bytes{};
    return ParseIPv4Address(text, bytes);
}

std::string NameQueryOutputFileName()
{
    // The counter is shared by all threads; fetch_add(1) + 1 yields 1, 2, 3 and so on.
    static std::atomic<unsigned> sequence{0};
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The millisecond part comes from the epoch count modulo 1000, which supplies the three "zzz"
    // digits of the stamp.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(ms));
    // Process id and a counter keep threads (and programs) that start in
    // the same millisecond apart.
    return PrivateRuntimeDir() + "/~nbt" + stamp + "-" + std::to_string(getpid()) + "-" +
           std::to_string(sequence.fetch_add(1) + 1) + ".tmp";
}

std::vector<std::string> SplitTextLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        // CR LF counts as one ending, so "a\r\n\nb" gives "a", "", "b".
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

TNetBIOSAnswer ParseNetBIOSOutput(const std::vector<std::string>& lines)
{
    static const std::string MacPattern = "MAC ADDRESS =";
    TNetBIOSAnswer answer;
    std::string nameRow;
    // The loop ends at the first MAC line found. Each dashed line seen before it replaces nameRow,
    // so the last one wins.
    for (size_t i = 0; i < lines.size() && answer.MacAddress.empty(); ++i) {
        const std::string& line = lines[i];
        if (line.find("-----") != std::string::npos) {
            // The table's first row sits under the dashes, sometimes after
            // one empty line.
            if (lines.size() > i + 2)
                nameRow = lines[i + 1].empty() ? lines[i + 2] : lines[i + 1];
        } else if (const size_t at = UpperCase(line).find(MacPattern); at != std::string::npos) {
            // The pattern is erased from the original line at the offset found in the upper-case
            // copy, so the MAC keeps its own letter case.
            std::string rest = line;
            rest.erase(at, MacPattern.size());
            rest = Trim(rest);
            if (!rest.empty())
                answer.MacAddress = rest;
        }
    }
    if (!nameRow.empty()) {
        const std::string row = Trim(nameRow);
        // A row without a blank yields no name.
        if (const size_t blank = row.find(' '); blank != std::string::npos)
            answer.UNCName = row.substr(0, blank);
    }
    return answer;
}

std::string ParseReverseNameOutput(const std::vector<std::string>& lines, const std::string& IPAddress)
{
    static const std::string Pattern = "pinging ";
    std::string candidate;
    // Non-matching lines clear candidate, so the loop ends only at the first line that yields a
    // name.
    for (size_t i = 0; i < lines.size() && candidate.empty(); ++i) {
        candidate = lines[i];
        if (LowerCase(candidate).find(Pattern) != std::string::npos) {
            // The name follows the word, which the helper prints first.
            candidate.erase(0, Pattern.size());
            if (const size_t blank = candidate.find(' '); blank != std::string::npos) {
                candidate.resize(blank);
                // ping names the bare address when it knows no name.
                if (candidate == IPAddress)
                    candidate.clear();
            } else {
                candidate.clear();
            }
        } else {
            candidate.clear();
        }
    }
    return candidate;
}
