// SPDX-License-Identifier: GPL-3.0-or-later
// The exporter's copy of a live block (written by the tray's map class in a
// private runtime folder), the ways it fails, and the quotas read from a
// ranges file and a history file.

#include "exporter/BlockCopy.h"
#include "exporter/QuotaFigures.h"
#include "history/HistoryStore.h"
#include "history/Quota.h"
#include "sharedmap/SharedMemoryMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TMap = TVarnoTraySharedMemoryMap;
namespace fs = std::filesystem;

// A private folder as XDG_RUNTIME_DIR (the block and its lock live there)
// and for the files of the quota tests; TZ fixed to UTC.
class ExporterFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/varno-exporter-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            SavedRuntime = old;
        setenv("XDG_RUNTIME_DIR", Folder.c_str(), 1);
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (SavedRuntime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", SavedRuntime.c_str(), 1);
        fs::remove_all(Folder);
    }
    std::string Path(const std::string& name) const { return Folder + "/" + name; }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string Folder;
    std::string SavedRuntime;
};

TEST_F(ExporterFiles, CopiesTheLiveBlockAndLetsGoOfIt)
{
    TMap map("ExporterTest");
    ASSERT_TRUE(map.Open());
    ASSERT_TRUE(LockWithRetry(map));
    map.SetRangeName(0, "Web");
    map.AddAmount(0, 5000000000);
    map.SetRangeName(70, "Last");
    map.AddAmount(70, 12);
    map.IncrementChangeCount();
    map.Unlock();

    const TBlockCopy copy = CopyBlock("ExporterTest", 10);
    ASSERT_EQ(copy.State, TBlockCopy::TState::Copied) << copy.Problem;
    EXPECT_EQ(std::memcmp(copy.Bytes.data(), map.Memory(), copy.Bytes.size()), 0);
    EXPECT_EQ(TMap::DecodeRecord(copy.Bytes, 0).TotalAmount, 5000000000);
    // The lock is free again and the block still the writer's alone: its
    // last holder removes it on closing.
    EXPECT_TRUE(map.Lock());
    map.Unlock();
    map.Close();
    EXPECT_FALSE(fs::exists(Path("ExporterTest")));
    EXPECT_EQ(CopyBlock("ExporterTest", 10).State, TBlockCopy::TState::NoBlock);
}

TEST_F(ExporterFiles, ALeftoverBlockIsNoBlockAndStays)
{
    // Whatever file has the name, a reader leaves it as it is.
    Write(Path("Stale"), std::string(4096, '\x05'));
    ASSERT_EQ(chmod(Path("Stale").c_str(), 0600), 0);
    EXPECT_EQ(CopyBlock("Stale", 10).State, TBlockCopy::TState::NoBlock);
    std::ifstream kept(Path("Stale"), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == std::string(4096, '\x05'))
        << "removed or changed";
}

// A FIFO in the block's place is refused at once: it would otherwise hold
// the scrape's thread until something wrote into it. The copy runs in a
// child that an alarm ends, so that a wait fails the test instead of
// hanging it.
TEST_F(ExporterFiles, AFifoInTheBlocksPlaceIsUnusableAtOnce)
{
    ASSERT_EQ(mkfifo(Path("Fifo").c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        const TBlockCopy copy = CopyBlock("Fifo", 10);
        const bool named = copy.Problem == Path("Fifo") + ": it is not a regular file but a FIFO";
        _exit(copy.State == TBlockCopy::TState::Unusable && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the copy was still waiting after 10 s (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not Unusable, or the FIFO not named";
}

TEST_F(ExporterFiles, ALockHeldElsewhereIsBusy)
{
    TMap map("Busy");
    ASSERT_TRUE(map.Open());
    // Another open file description: its flock conflicts with the copy's.
    const int fd = open(Path("LOCKBusy").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const TBlockCopy busy = CopyBlock("Busy", 5);
    EXPECT_EQ(busy.State, TBlockCopy::TState::LockBusy);
    EXPECT_NE(busy.Problem.find("another program holds it"), std::string::npos) << busy.Problem;
    close(fd);
    EXPECT_EQ(CopyBlock("Busy", 5).State, TBlockCopy::TState::Copied);
}

TEST_F(ExporterFiles, ALockFileThatCannotBeUsedIsNamed)
{
    TMap map("Refused");
    ASSERT_TRUE(map.Open());
    ASSERT_TRUE(fs::create_directory(Path("LOCKRefused")));
    const TBlockCopy copy = CopyBlock("Refused", 5);
    EXPECT_EQ(copy.State, TBlockCopy::TState::Unusable);
    EXPECT_NE(copy.Problem.find(Path("LOCKRefused")), std::string::npos) << copy.Problem;
    EXPECT_NE(copy.Problem.find("directory"), std::string::npos) << copy.Problem;
}

TEST_F(ExporterFiles, QuotasWithThisQuotaMonthsUse)
{
    Write(Path("ranges.ini"), "[Range 1]\nDisplay Name=Web\nMonthly Quota=1 GiB\nQuota Start Day=15\n"
                              "[Range 2]\nDisplay Name=Plain\n"
                              "[Range 3]\nDisplay Name=Bad\nMonthly Quota=lots\n"
                              "[Range 4]\nDisplay Name=Mail\nMonthly Quota=500 MB\n"
                              "[Range 5]\nDisplay Name=Idle\nMonthly Quota=1 MB\n");
    const std::int64_t now = 1765900800;          // 2025-12-16 16:00 UTC
    const std::int64_t webMonth = 1765756800;     // 2025-12-15 00:00
    const std::int64_t mailMonth = 1764547200;    // 2025-12-01 00:00
    ASSERT_EQ(QuotaMonthStart(now, 15), webMonth);
    ASSERT_EQ(QuotaMonthStart(now, 1), mailMonth);
    {
        THistoryStore store(Path("history.db"), THistoryStore::TMode::ReadWrite);
        store.Record({{1, "Web", webMonth - 60, 111},       // the month before
                      {1, "Web", webMonth, 3000000000},
                      {1, "Web", now - 60, 5},
                      {1, "Other", now - 60, 7},            // another name
                      {4, "Mail", mailMonth + 3600, 4000},
                      {2, "Plain", now - 60, 9}});
    }
    const std::vector<TQuotaFigures> quotas = ReadQuotaFigures(Path("ranges.ini"), Path("history.db"), now);
    ASSERT_EQ(quotas.size(), 3u);
    const struct {
        int Range;
        const char* Name;
        std::int64_t Quota;
        int StartDay;
        std::int64_t Used;
    } expected[] = {
        {1, "Web", 1LL << 30, 15, 3000000005},
        {4, "Mail", 500000000, 1, 4000},
        {5, "Idle", 1000000, 1, 0},
    };
    for (std::size_t i = 0; i < quotas.size(); ++i) {
        EXPECT_EQ(quotas[i].Range, expected[i].Range);
        EXPECT_EQ(quotas[i].Name, expected[i].Name);
        EXPECT_EQ(quotas[i].Quota, expected[i].Quota);
        EXPECT_EQ(quotas[i].StartDay, expected[i].StartDay);
        EXPECT_EQ(quotas[i].Used, std::optional<std::int64_t>(expected[i].Used)) << expected[i].Name;
    }
}

TEST_F(ExporterFiles, QuotasWithoutHistoryOrRanges)
{
    Write(Path("ranges.ini"), "[Range 1]\nDisplay Name=Web\nMonthly Quota=2 GB\n");
    // No history: the quotas without their use, and no file made.
    auto quotas = ReadQuotaFigures(Path("ranges.ini"), Path("none.db"), 1765900800);
    ASSERT_EQ(quotas.size(), 1u);
    EXPECT_EQ(quotas[0].Quota, 2000000000);
    EXPECT_EQ(quotas[0].Used, std::nullopt);
    EXPECT_FALSE(fs::exists(Path("none.db")));
    // A file that is not a history file is left as it was.
    Write(Path("other.db"), "not a database");
    EXPECT_EQ(ReadQuotaFigures(Path("ranges.ini"), Path("other.db"), 1765900800).at(0).Used, std::nullopt);
    std::ifstream other(Path("other.db"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "not a database");
    // No ranges file, or a folder in its place: no quotas.
    EXPECT_TRUE(ReadQuotaFigures(Path("missing.ini"), Path("none.db"), 1765900800).empty());
    ASSERT_TRUE(fs::create_directory(Path("folder.ini")));
    EXPECT_TRUE(ReadQuotaFigures(Path("folder.ini"), Path("none.db"), 1765900800).empty());
}

} // namespace
