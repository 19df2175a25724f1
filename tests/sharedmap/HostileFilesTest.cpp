// SPDX-License-Identifier: GPL-3.0-or-later
// The block and lock files when something else is in their place: links,
// files of the wrong size that another program holds, a lock file swapped
// while the map keeps it open, and runtime folders that are unset, missing,
// not folders or not writable; without one, the block and the tray's
// instance lock share the private folder, whatever TMPDIR says.

#include "TestSupport.h"
#include "platform/InstanceLock.h"
#include "sharedmap/SharedMemoryMap.h"
#include "tests/support/EnvOverride.h"
#include "tests/support/Restricted.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using TMap = TVarnoTraySharedMemoryMap;

constexpr int BlockSize = 4096;

off_t SizeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class SharedMapHostile : public ::testing::Test {
protected:
    std::string name = UniqueMapName();
    std::string blockPath = TestRuntimeDir() + "/" + name;
    std::string lockPath = TestRuntimeDir() + "/LOCK" + name;
};

// ---------------------------------------------------------------------------
// Something else where the lock file belongs: Lock fails, follows no link,
// leaves no descriptor open, and never waits for a FIFO. It tells such a
// refusal, with its cause, from a lock that another program holds.

struct TLockCase {
    const char* Name;
    std::function<void(const std::string& lockPath)> Prepare;
    bool WantLocked;
    std::string WantReason;  // when refused
};

void PrintTo(const TLockCase& c, std::ostream* os) { *os << c.Name; }

class SharedMapHostileLock : public SharedMapHostile, public ::testing::WithParamInterface<TLockCase> {};

TEST_P(SharedMapHostileLock, LockOnlyOnItsOwnFile)
{
    const TLockCase& c = GetParam();
    c.Prepare(lockPath);
    TMap map(name);
    map.SetLockTimeout(50);
    map.Open();
    const int fds = OpenFdCount();
    EXPECT_EQ(map.Lock(), c.WantLocked);
    EXPECT_EQ(map.Locked(), c.WantLocked);
    EXPECT_EQ(map.LastLockFailure(), c.WantLocked ? TLockFailure::None : TLockFailure::Refused);
    EXPECT_EQ(map.LockFailureReason(), c.WantReason);
    if (c.WantLocked) {
        map.Unlock();
    } else {
        EXPECT_EQ(OpenFdCount(), fds);
    }
    // Whatever a link pointed at is untouched, and nothing was created there.
    EXPECT_EQ(ReadBytes(lockPath + ".target"), PathExists(lockPath + ".target") ? "keep" : "");
    EXPECT_FALSE(PathExists(lockPath + ".nowhere"));
}

const TLockCase LockCases[] = {
    {"LinkToAFile",
     [](const std::string& p) {
         WriteFile(p + ".target", "keep");
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
     },
     false, "it is a symbolic link"},
    {"DanglingLink", [](const std::string& p) { ASSERT_EQ(symlink((p + ".nowhere").c_str(), p.c_str()), 0); },
     false, "it is a symbolic link"},
    {"Folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false,
     "it is not a regular file but a directory"},
    {"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false,
     "it is not a regular file but a FIFO"},
    {"OtherUsersFile",
     [](const std::string& p) {
         WriteFile(p, "");
         ASSERT_EQ(chown(p.c_str(), NobodyUid, NogroupGid), 0);
     },
     false, "it belongs to user nobody (uid 65534), not to user root (uid 0)"},
    // What the lock file holds does not matter, and stays.
    {"FileWithContents", [](const std::string& p) { WriteFile(p, std::string(10000, 'x')); }, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Files, SharedMapHostileLock, ::testing::ValuesIn(LockCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The kept lock file is swapped for a link while the map runs: the map
// notices within its check interval and refuses from then on, rather than
// locking a file that nobody else locks.
TEST_F(SharedMapHostile, LockFileReplacedByALinkWhileKept)
{
    TMap map(name);
    map.SetLockTimeout(50);
    map.Open();
    ASSERT_TRUE(map.Lock());
    map.Unlock();

    WriteFile(lockPath + ".target", "keep");
    ASSERT_EQ(unlink(lockPath.c_str()), 0);
    ASSERT_EQ(symlink((lockPath + ".target").c_str(), lockPath.c_str()), 0);

    const auto deadline = std::chrono::steady_clock::now() + TMap::LockFileCheckInterval * 5;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        refused = !map.Lock();
        if (!refused)
            map.Unlock();
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(map.Locked());
    EXPECT_FALSE(FdOpenOn(lockPath + ".target"));
    EXPECT_EQ(ReadBytes(lockPath + ".target"), "keep");
}

// ---------------------------------------------------------------------------
// A block of the wrong size that another program holds: the map never maps
// past the end of the file (touching such a page would kill the process).

struct TSizeCase {
    const char* Name;
    off_t Size;
    bool ReadOnly;        // OpenExisting instead of Open
    bool WantOpen;        // else "Can't View Memory Map"
    off_t WantSizeAfter;
};

void PrintTo(const TSizeCase& c, std::ostream* os) { *os << c.Name; }

class SharedMapHostileSize : public SharedMapHostile, public ::testing::WithParamInterface<TSizeCase> {};

TEST_P(SharedMapHostileSize, HeldBlockOfTheWrongSize)
{
    const TSizeCase& c = GetParam();
    std::string bytes(size_t(c.Size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i % 251 + 1);
    WriteFile(blockPath, bytes);
    // The other program: its own open file, holding the block.
    const int holder = open(blockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);

    TMap map(name);
    map.SetLockTimeout(50);
    const int fds = OpenFdCount();
    std::optional<std::string> error;
    try {
        if (c.ReadOnly)
            EXPECT_TRUE(map.OpenExisting());
        else
            EXPECT_TRUE(map.Open());
    } catch (const Exception& e) {
        error = e.Message();
    }
    if (c.WantOpen) {
        ASSERT_FALSE(error) << *error;
        ASSERT_TRUE(map.Opened());
        // Every byte of the block can be read; what the holder wrote is kept.
        const size_t kept = std::min(size_t(c.Size), size_t(BlockSize));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.Memory()), kept), bytes.substr(0, kept));
        for (int i = int(kept); i < BlockSize; ++i)
            ASSERT_EQ(map.Memory()[i], 0) << "byte " << i;
        if (!c.ReadOnly) {
            EXPECT_TRUE(map.AddAmount(70, 5));
            EXPECT_EQ(map.TotalAmount(70), RawInt64(map.Memory(), 1 + 57 * 70 + 49));
        }
        map.Close();
    } else {
        EXPECT_EQ(error.value_or("no error"), "Can't View Memory Map");
        EXPECT_FALSE(map.Opened());
        EXPECT_EQ(OpenFdCount(), fds);
    }
    EXPECT_EQ(SizeOf(blockPath), c.WantSizeAfter) << "the holder keeps the file";
    close(holder);
}

const TSizeCase SizeCases[] = {
    {"EmptyOpened", 0, false, true, BlockSize},
    {"ShortOpened", 100, false, true, BlockSize},
    {"OneByteShortOpened", BlockSize - 1, false, true, BlockSize},
    {"LongerOpened", 2 * BlockSize, false, true, 2 * BlockSize},
    {"EmptyRead", 0, true, false, 0},
    {"ShortRead", 100, true, false, 100},
    {"OneByteShortRead", BlockSize - 1, true, false, BlockSize - 1},
    {"LongerRead", BlockSize + 1, true, true, BlockSize + 1},
};

INSTANTIATE_TEST_SUITE_P(Sizes, SharedMapHostileSize, ::testing::ValuesIn(SizeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// The runtime folder.

// Without XDG_RUNTIME_DIR: a folder of this user in /dev/shm that the link
// in the state folder names; "" when there is none.
const char* const PrivateFolder = "(the private folder)";

std::string NamedPrivateFolder(const std::string& state)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state + "/varno", ec)) {
        if (entry.path().filename().string().rfind("runtime-", 0) != 0 || !entry.is_symlink())
            continue;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        struct stat st {};
        if (target.rfind("/dev/shm/varno-" + std::to_string(geteuid()) + ".", 0) == 0 &&
            lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 0777) == 0700)
            return target;
    }
    return {};
}

struct TFolderCase {
    const char* Name;
    // Returns the value for XDG_RUNTIME_DIR (nullopt: unset), given a
    // scratch folder of the test.
    std::function<std::optional<std::string>(const std::string& scratch)> Prepare;
    bool AsNobody;
    const char* WantFolder; // where the block goes; nullptr: Open raises "Can't Create Memory Map"
};

void PrintTo(const TFolderCase& c, std::ostream* os) { *os << c.Name; }

class SharedMapHostileFolder : public SharedMapHostile, public ::testing::WithParamInterface<TFolderCase> {};

TEST_P(SharedMapHostileFolder, BlockGoesWhereReadersLookOrOpenRaises)
{
    const TFolderCase& c = GetParam();
    // Under /tmp, so that nobody can reach it and only root can write it.
    const std::string scratch = (fs::temp_directory_path() / (name + ".scratch")).string();
    fs::remove_all(scratch);
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    const std::optional<std::string> value = c.Prepare(scratch);
    const TEnvOverride env("XDG_RUNTIME_DIR", value ? value->c_str() : nullptr);
    const std::string state = scratch + "/state";
    const TEnvOverride stateHome("XDG_STATE_HOME", state);
    // Another session's TMPDIR changes nothing.
    const TEnvOverride tmp("TMPDIR", scratch);
    const std::string mapName = name;
    const char* const wantFolder = c.WantFolder;

    // 0 as wanted; 1 Open raised though a folder was wanted; 2 the block is
    // not where wanted; 3 it stayed after Close; 4 Open went through though
    // it should have raised; 5 another message; 6 OpenExisting found a block;
    // 7 the tray's instance lock would go to another folder.
    const auto body = [&]() -> int {
        TMap map(mapName);
        map.SetLockTimeout(50);
        try {
            map.Open();
        } catch (const Exception& e) {
            if (wantFolder)
                return 1;
            if (e.Message() != "Can't Create Memory Map")
                return 5;
            TMap reader(mapName);
            try {
                if (reader.OpenExisting())
                    return 6;
            } catch (const Exception&) {
                // No block there either way.
            }
            return 0;
        }
        if (!wantFolder)
            return 4;
        const std::string folder = wantFolder == PrivateFolder ? NamedPrivateFolder(state) : wantFolder;
        const std::string path = folder + "/" + mapName;
        if (folder.empty() || !PathExists(path) || map.MapPath() != path)
            return 2;
        if (TrayInstanceLockPath() != folder + "/VarnoTray.instance")
            return 7;
        map.Close();
        return PathExists(path) ? 3 : 0;
    };
    const int status = c.AsNobody ? RunInChild(body, {.AsNobody = true}).Status : body();
    EXPECT_EQ(status, 0);
    if (const std::string made = NamedPrivateFolder(state); !made.empty())
        fs::remove_all(made);
    fs::remove_all(scratch);
}

// A value that is not a folder of the user's own is passed over for the
// private folder, as every reader passes over it.
const TFolderCase FolderCases[] = {
    {"Unset", [](const std::string&) { return std::nullopt; }, false, PrivateFolder},
    {"Empty", [](const std::string&) { return std::string(); }, false, PrivateFolder},
    {"Missing", [](const std::string& s) { return s + "/missing"; }, false, PrivateFolder},
    {"AFileNotAFolder",
     [](const std::string& s) {
         WriteFile(s + "/file", "x");
         return s + "/file";
     },
     false, PrivateFolder},
    {"AnotherUsersFolder",
     [](const std::string& s) {
         EXPECT_EQ(mkdir((s + "/nobody").c_str(), 0700), 0);
         EXPECT_EQ(chown((s + "/nobody").c_str(), NobodyUid, NogroupGid), 0);
         return s + "/nobody";
     },
     false, PrivateFolder},
    {"OpenToOthers",
     [](const std::string& s) {
         EXPECT_EQ(mkdir((s + "/open").c_str(), 0700), 0);
         EXPECT_EQ(chmod((s + "/open").c_str(), 0777), 0);
         return s + "/open";
     },
     false, PrivateFolder},
    // Root's folder, for a user who may not write there, and who has no
    // place for a private folder either: the state folder would be in it.
    {"NotWritable", [](const std::string& s) { return s; }, true, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Folders, SharedMapHostileFolder, ::testing::ValuesIn(FolderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
