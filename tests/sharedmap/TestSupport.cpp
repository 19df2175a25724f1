// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A function-local static makes the folder's path available to code that runs while tests are set
// up in a static-initialization order that cannot be relied on.
std::string& RuntimeDir()
{
    static std::string dir;
    return dir;
}

// Every test process gets a folder of its own as XDG_RUNTIME_DIR, so no test
// ever touches the real "VarnoTray" block or another test's files.
class TRuntimeDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access. The
        // changed pattern therefore becomes both the stored path and the environment value.
        char pattern[] = "/tmp/varno-sharedmap-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        RuntimeDir() = pattern;
        // The map code under test builds its block and lock paths from XDG_RUNTIME_DIR. The
        // variable is set before any test runs.
        setenv("XDG_RUNTIME_DIR", pattern, 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, so teardown
        // never aborts the run.
        std::filesystem::remove_all(RuntimeDir(), ec);
    }
};

// Registration happens during static initialization. gtest takes ownership of the environment
// object.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TRuntimeDirEnvironment);

} // namespace

const std::string& TestRuntimeDir() { return RuntimeDir(); }

std::string UniqueMapName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid keeps concurrent test processes apart. Parameterized suite and test names contain
    // '/', for example Cases/SharedMemoryMapNames, and these are replaced because a slash in a map
    // name makes Open fail.
    std::string name = "T" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

int64_t RawInt64(const uint8_t* block, int offset)
{
    // Bytes are assembled least significant first, independent of host byte order. For example,
    // bytes 00 00 00 00 01 00 00 00 give 4294967296.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(block[offset + i]) << (8 * i);
    return int64_t(v);
}

void PutRawInt64(uint8_t* block, int offset, int64_t value)
{
    for (int i = 0; i < 8; ++i)
        block[offset + i] = uint8_t(uint64_t(value) >> (8 * i));
}

int OpenFdCount()
{
    int count = 0;
    // The tests only ever compare two counts taken the same way. Any descriptor that the directory
    // iteration itself uses cancels out.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

bool FdOpenOn(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX];
        // readlink does not null-terminate. The length n it returns bounds the string that is
        // compared.
        const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            return true;
    }
    return false;
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // O_TRUNC lets a test reuse one path with a different size, as the leftover-block loop does.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        throw std::runtime_error("cannot write " + path);
    close(fd);
}

std::string ReadBytes(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[8192];
    ssize_t n;
    // The loop reads until end of file or an error. Whatever was read so far is returned.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, size_t(n));
    close(fd);
    return bytes;
}

// These paths come from build-time macros, so they follow the build's layout.
std::string PythonPath() { return SHAREDMAP_TEST_PYTHON; }

std::string ReaderScript() { return std::string(VARNO_SOURCE_DIR) + "/tests/sharedmap/reader.py"; }
std::string ChurnProgram() { return SHAREDMAP_CHURN_PROGRAM; }
std::string CountersProgram() { return std::string(VARNO_BIN_DIR) + "/varno-counters"; }
