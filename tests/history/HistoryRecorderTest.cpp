#include "history/HistoryRecorder.h"
#include "tests/history/HistoryFixture.h"

#include <filesystem>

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
    // What the file holds, per range name; 0 when it cannot be read.
    std::map<std::string, std::int64_t> Written(const std::string& Path)
    {
        std::map<std::string, std::int64_t> sums;
        try {
            THistoryStore reader(Path, THistoryStore::TMode::ReadOnly);
            for (const auto& row : reader.Query({THistoryBy::Month, {}, {}, {}}))
                sums[row.Name] += row.Bytes;
        } catch (const EHistoryError&) {
        }
        return sums;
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
        EXPECT_EQ(Written(File()), s.Expected);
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
        const auto sums = Written(path);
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
