// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryRecorder.h"
#include "tests/history/HistoryFixture.h"
#include "tests/history/HistorySums.h"
#include "tests/support/Restricted.h"

#include <filesystem>
#include <sys/mount.h>

namespace {

class HistoryRecorderTest : public HistoryFixture {
protected:
    std::int64_t Now = Utc(2026, 4, 1, 8);
    std::vector<std::string> Faults;

    std::unique_ptr<THistoryRecorder> MakeRecorder(const std::string& Path)
    {
        return std::make_unique<THistoryRecorder>(
            Path, [this] { return Now; }, [this](const std::string& text) { Faults.push_back(text); });
    }
};

// Ticks write only when ten seconds have passed since the last attempt;
// Flush writes at once; an amount is written once.
TEST_F(HistoryRecorderTest, WritesEveryTenSecondsAndOnFlush)
{
    auto recorder = MakeRecorder(File());
    using Sums = std::map<std::string, std::int64_t>;
    struct Step {
        std::int64_t Advance;
        std::int64_t Bytes; // added to "Web" before the tick
        bool Flush;
        Sums Expected;
    };
    const Step steps[] = {
        {1, 100, false, {}},
        {8, 50, false, {}},
        {1, 0, false, {{"Web", 150}}},        // ten seconds after start
        {9, 7, false, {{"Web", 150}}},
        {0, 3, true, {{"Web", 160}}},         // Stop, Exit and the like
        {9, 40, false, {{"Web", 160}}},       // the flush began a new wait
        {1, 0, false, {{"Web", 200}}},
        {600, 0, false, {{"Web", 200}}},      // nothing new: nothing doubled
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        Now += s.Advance;
        recorder->Add(1, "Web", Now - 1, s.Bytes);
        if (s.Flush)
            EXPECT_TRUE(recorder->Flush());
        else
            recorder->Tick();
        EXPECT_EQ(HistorySums(File()), s.Expected);
    }
    EXPECT_TRUE(Faults.empty());
}

// While the file cannot be used the amounts stay in memory and the fault is
// told once; when it can again, every amount is written exactly once, and
// the file that was in the way is never touched.
TEST_F(HistoryRecorderTest, KeepsAmountsThroughAFaultAndTellsItOnce)
{
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Break;
        std::function<void(const std::string&)> Mend;
    };
    const Case cases[] = {
        {"foreign file",
         [](const std::string& p) {
             for (const char* end : {"", "-wal", "-shm"})
                 std::filesystem::remove(p + end);
             std::ofstream(p) << "not a database";
         },
         [](const std::string& p) { std::filesystem::remove(p); }},
        {"folder is a file",
         [](const std::string& p) {
             const auto folder = std::filesystem::path(p).parent_path();
             std::filesystem::remove_all(folder);
             std::ofstream(folder) << "x";
         },
         [](const std::string& p) { std::filesystem::remove(std::filesystem::path(p).parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Faults.clear();
        const std::string path = File(std::string(c.Name) + "/history.db");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        auto recorder = MakeRecorder(path);
        recorder->Add(1, "Web", Now, 1000);
        ASSERT_TRUE(recorder->Flush());

        c.Break(path);
        std::int64_t held = 0;
        for (int tick = 0; tick < 40; ++tick) {
            Now += 1;
            recorder->Add(1 + tick % 2, tick % 2 ? "Mail" : "Web", Now, 10 + tick);
            held += 10 + tick;
            recorder->Tick();
        }
        EXPECT_FALSE(recorder->Flush());
        EXPECT_TRUE(recorder->Faulty());
        EXPECT_GT(recorder->Pending(), 0u);
        ASSERT_EQ(Faults.size(), 1u);
        EXPECT_NE(Faults[0].find(path), std::string::npos) << Faults[0];

        c.Mend(path);
        Now += THistoryRecorder::FlushSeconds;
        recorder->Tick();
        EXPECT_FALSE(recorder->Faulty());
        EXPECT_EQ(recorder->Pending(), 0u);
        const auto sums = HistorySums(path);
        std::int64_t total = 0;
        for (const auto& [name, bytes] : sums)
            total += bytes;
        // The first 1000 went with the file that was replaced.
        EXPECT_EQ(total, held);
        EXPECT_EQ(Faults.size(), 1u);
    }
}

// The roll-up runs with the writes, at most hourly, and keeps the totals.
TEST_F(HistoryRecorderTest, RollsUpOldMinutes)
{
    auto recorder = MakeRecorder(File());
    const std::int64_t first = Now;
    std::int64_t total = 0;
    for (int day = 0; day < 5; ++day)
        for (int minute = 0; minute < 1440; minute += 7) {
            Now = first + day * 86400 + minute * 60;
            recorder->Add(3, "Dns", Now, minute + 1);
            total += minute + 1;
            recorder->Tick();
        }
    ASSERT_TRUE(recorder->Flush());
    THistoryStore reader(File(), THistoryStore::TMode::ReadOnly);
    const auto counts = reader.BucketCounts();
    EXPECT_GT(counts[1], 0);
    EXPECT_LT(counts[0], 3 * 1440 / 7 + 2);
    const auto months = reader.Query({THistoryBy::Month, {}, {}, {}});
    ASSERT_EQ(months.size(), 1u);
    EXPECT_EQ(months[0].Bytes, total);
}

} // namespace

// A full disk and a read-only folder, each in a child with mounts of its
// own: the amounts wait in memory, the fault is told once, and once the
// disk has room again (the folder is writable again) every amount is
// written exactly once.
TEST_F(HistoryRecorderTest, FullDiskAndReadOnlyFolderLoseNothing)
{
    struct Case {
        const char* Name;
        std::function<bool(const std::string& folder)> Break;
        std::function<bool(const std::string& folder)> Mend;
        // A file open before the folder turned read-only stays writable:
        // this is a run that starts with it read-only.
        bool NewRun;
    };
    const Case cases[] = {
        {"full disk",
         [](const std::string& folder) {
             std::ofstream filler(folder + "/filler", std::ios::binary);
             const std::string block(4096, 'f');
             while (filler.write(block.data(), block.size()) && filler.flush()) {
             }
             return true;
         },
         [](const std::string& folder) { return std::filesystem::remove(folder + "/filler"); }, false},
        {"read-only folder", [](const std::string& folder) { return BindReadOnly(folder); },
         [](const std::string& folder) { return umount(folder.c_str()) == 0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = Folder + "/disk";
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/VarnoHistory.db";
        const TChildResult r = RunInChild(
            [&]() -> int {
                if (!MountTmpfs(folder, "512k"))
                    return 10;
                auto recorder = MakeRecorder(path);
                recorder->Add(1, "Web", Now, 1000);
                if (!recorder->Flush())
                    return 11;
                if (!c.Break(folder))
                    return 12;
                if (c.NewRun)
                    recorder = MakeRecorder(path);
                std::int64_t held = 0;
                // Many minutes of many ranges: new pages, which the disk
                // has no room for.
                for (int minute = 0; minute < 600; ++minute) {
                    Now += 60;
                    for (int range = 1; range <= 5; ++range) {
                        recorder->Add(range, "Range " + std::to_string(range), Now, minute + range);
                        held += minute + range;
                    }
                }
                if (recorder->Flush() || !recorder->Faulty() || Faults.size() != 1) {
                    for (const auto& f : Faults)
                        std::fprintf(stderr, "fault: %s\n", f.c_str());
                    return 13;
                }
                // Ticks while the fault lasts say nothing more.
                for (int tick = 0; tick < 3; ++tick) {
                    Now += THistoryRecorder::FlushSeconds;
                    recorder->Tick();
                }
                if (!c.Mend(folder))
                    return 14;
                Now += THistoryRecorder::FlushSeconds;
                recorder->Tick();
                if (recorder->Faulty() || recorder->Pending() != 0 || Faults.size() != 1) {
                    for (const auto& f : Faults)
                        std::fprintf(stderr, "fault: %s\n", f.c_str());
                    return 15;
                }
                std::int64_t total = 0;
                for (const auto& [name, bytes] : HistorySums(path))
                    total += bytes;
                return total == held + 1000 ? 0 : 16;
            },
            {.OwnMountNamespace = true});
        EXPECT_EQ(r.Status, 0);
    }
}
