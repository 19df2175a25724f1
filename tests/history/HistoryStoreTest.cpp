// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryStore.h"
#include "tests/history/HistoryFixture.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <numeric>

namespace {

using Mode = THistoryStore::TMode;

class HistoryStoreTest : public HistoryFixture {};

// Where buckets begin, in zones east and west of UTC and across months.
TEST_F(HistoryStoreTest, QueriesBucketByLocalHourDayAndMonth)
{
    struct Case {
        const char* Zone;
        THistoryBy By;
        std::vector<THistoryAmount> Amounts;
        std::vector<THistoryRow> Expected;
    };
    const std::int64_t lateJan31 = Utc(2026, 1, 31, 23, 30);
    const std::int64_t earlyFeb1 = Utc(2026, 2, 1, 0, 10);
    const Case cases[] = {
        // Two periods of one minute sum; the next hour is its own bucket.
        {"UTC0", THistoryBy::Hour,
         {{1, "Web", Utc(2026, 3, 5, 10, 15, 1), 100}, {1, "Web", Utc(2026, 3, 5, 10, 15, 59), 20},
          {1, "Web", Utc(2026, 3, 5, 11, 0, 0), 7}},
         {{1, "Web", Utc(2026, 3, 5, 10), 120}, {1, "Web", Utc(2026, 3, 5, 11), 7}}},
        // UTC: the last half hour of January and the first minutes of
        // February are two months.
        {"UTC0", THistoryBy::Month,
         {{2, "Mail", lateJan31, 5}, {2, "Mail", earlyFeb1, 6}},
         {{2, "Mail", Utc(2026, 1, 1), 5}, {2, "Mail", Utc(2026, 2, 1), 6}}},
        // Two hours east both are in February, which began at 22:00 UTC.
        {"UTC-2", THistoryBy::Month,
         {{2, "Mail", lateJan31, 5}, {2, "Mail", earlyFeb1, 6}},
         {{2, "Mail", Utc(2026, 1, 31, 22), 11}}},
        // Five hours west both are on 31 January, which began at 05:00 UTC.
        {"UTC+5", THistoryBy::Day,
         {{2, "Mail", lateJan31, 5}, {2, "Mail", earlyFeb1, 6}},
         {{2, "Mail", Utc(2026, 1, 31, 5), 11}}},
        // Number and name together name a range: a renamed range, or one
        // moved to another number, is another row. Zero amounts leave none.
        {"UTC0", THistoryBy::Day,
         {{1, "Web", Utc(2026, 3, 5, 1), 1}, {1, "Www", Utc(2026, 3, 5, 2), 2}, {3, "Web", Utc(2026, 3, 5, 3), 4},
          {4, "Idle", Utc(2026, 3, 5, 3), 0}},
         {{1, "Web", Utc(2026, 3, 5), 1}, {1, "Www", Utc(2026, 3, 5), 2}, {3, "Web", Utc(2026, 3, 5), 4}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        UseTimeZone(c.Zone);
        THistoryStore store(File("case" + std::to_string(n++) + ".db"), Mode::ReadWrite);
        store.Record(c.Amounts);
        EXPECT_EQ(store.Query({c.By, {}, {}, {}}), c.Expected);
    }
}

TEST_F(HistoryStoreTest, QueryFiltersBySinceUntilAndRange)
{
    THistoryStore store(File(), Mode::ReadWrite);
    store.Record({{1, "Web", Utc(2026, 5, 1, 12), 1},
                  {1, "Web", Utc(2026, 5, 2, 12), 10},
                  {2, "Mail", Utc(2026, 5, 2, 13), 100},
                  {1, "Web", Utc(2026, 5, 3, 12), 1000}});
    struct Case {
        std::optional<std::int64_t> Since, Until;
        std::optional<std::string> Range;
        std::int64_t Sum;
    };
    const Case cases[] = {
        {{}, {}, {}, 1111},
        {Utc(2026, 5, 2), {}, {}, 1110},
        {{}, Utc(2026, 5, 3), {}, 111},
        {Utc(2026, 5, 2), Utc(2026, 5, 3), {}, 110},
        {{}, {}, "Web", 1011},
        {Utc(2026, 5, 2), Utc(2026, 5, 3), "Mail", 100},
        {{}, {}, "Nobody", 0},
    };
    for (const Case& c : cases) {
        const auto rows = store.Query({THistoryBy::Day, c.Since, c.Until, c.Range});
        const std::int64_t sum =
            std::accumulate(rows.begin(), rows.end(), std::int64_t(0), [](auto s, const auto& r) { return s + r.Bytes; });
        EXPECT_EQ(sum, c.Sum) << c.Since.value_or(-1) << " " << c.Until.value_or(-1) << " " << c.Range.value_or("*");
    }
}

// A minute every 37 minutes over 100 days: rolling up leaves few buckets and
// the same totals by day and month, and the recent days keep their minutes.
TEST_F(HistoryStoreTest, RollUpKeepsTotals)
{
    for (const char* zone : {"UTC0", "UTC-2", "UTC+5"}) {
        SCOPED_TRACE(zone);
        UseTimeZone(zone);
        const std::string path = File(std::string("rollup-") + zone + ".db");
        THistoryStore store(path, Mode::ReadWrite);
        const std::int64_t first = Utc(2026, 1, 10, 3, 17);
        const std::int64_t now = first + 100 * 86400;
        std::vector<THistoryAmount> amounts;
        for (std::int64_t t = first; t < now; t += 37 * 60) {
            amounts.push_back({1, "Web", t, 1000 + t % 977});
            amounts.push_back({2, "Mail", t + 5, 3});
        }
        store.Record(amounts);
        const auto daysBefore = store.Query({THistoryBy::Day, {}, {}, {}});
        const auto monthsBefore = store.Query({THistoryBy::Month, {}, {}, {}});
        const std::int64_t recent = now - THistoryStore::MinuteDays * 86400 + 3600;
        const auto recentMinutes = store.Query({THistoryBy::Minute, recent, {}, {}});
        const auto countsBefore = store.BucketCounts();

        store.RollUp(now);
        store.RollUp(now); // a second roll-up at the same time changes nothing

        EXPECT_EQ(store.Query({THistoryBy::Day, {}, {}, {}}), daysBefore);
        EXPECT_EQ(store.Query({THistoryBy::Month, {}, {}, {}}), monthsBefore);
        EXPECT_EQ(store.Query({THistoryBy::Minute, recent, {}, {}}), recentMinutes);
        const auto counts = store.BucketCounts();
        EXPECT_EQ(countsBefore[1] + countsBefore[2], 0);
        EXPECT_LT(counts[0], countsBefore[0] / 20);
        EXPECT_GT(counts[1], 0);
        EXPECT_GT(counts[2], 0);
        // Nothing older than the hour layer's days is left in hours.
        const auto hours = store.Query({THistoryBy::Hour, {}, now - (THistoryStore::HourDays + 1) * 86400, {}});
        for (const auto& row : hours)
            EXPECT_EQ(row.Start, HistoryBucketStart(THistoryBy::Day, row.Start));
    }
}

// A year of 20 busy ranges stays within a few MB and answers quickly.
TEST_F(HistoryStoreTest, AYearOfTwentyRangesStaysSmall)
{
    THistoryStore store(File(), Mode::ReadWrite);
    const std::int64_t start = Utc(2025, 6, 1);
    const std::int64_t now = start + 365 * 86400;
    // Every range had traffic all the time: hourly amounts for the year
    // (what roll-ups leave of minutes), every minute of the last days,
    // rolled up as the tray does.
    std::int64_t expected = 0;
    for (std::int64_t day = start; day < now; day += 86400) {
        const bool recent = now - day <= 3 * 86400;
        std::vector<THistoryAmount> amounts;
        for (std::int64_t t = day; t < day + 86400; t += recent ? 60 : 3600)
            for (int r = 1; r <= 20; ++r) {
                amounts.push_back({r, "Range " + std::to_string(r), t, 1500});
                expected += 1500;
            }
        store.Record(amounts);
        if ((day - start) % (30 * 86400) == 0)
            store.RollUp(day);
    }
    store.RollUp(now);
    const auto months = store.Query({THistoryBy::Month, {}, {}, {}});
    std::int64_t total = 0;
    for (const auto& row : months)
        total += row.Bytes;
    EXPECT_EQ(total, expected);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_LT(std::filesystem::file_size(File()), 6u * 1024 * 1024);
}

// Files that are not ours are refused, named in the message, and left
// byte for byte as they were.
TEST_F(HistoryStoreTest, RefusesFilesOfOtherProgramsAndLeavesThemAlone)
{
    auto makeDb = [](const std::string& path, const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // A file of ours with some history, then changed by Sql.
    auto makeOwnDb = [&](const std::string& path, const char* sql) {
        THistoryStore(path, Mode::ReadWrite).Record({{1, "Web", Utc(2026, 1, 1), 5}});
        makeDb(path, (std::string("PRAGMA journal_mode = DELETE; ") + sql).c_str());
    };
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Make;
    };
    const Case cases[] = {
        {"text", [](const std::string& p) { std::ofstream(p) << "[Range 1]\nDisplay Name=Web\n"; }},
        {"other tables", [&](const std::string& p) { makeDb(p, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"); }},
        {"other application", [&](const std::string& p) { makeDb(p, "PRAGMA application_id = 42;"); }},
        {"newer version",
         [&](const std::string& p) {
             makeDb(p, ("PRAGMA application_id = " + std::to_string(THistoryStore::ApplicationId) +
                        "; PRAGMA user_version = 99;").c_str());
         }},
        {"corrupt", [](const std::string& p) {
             std::ofstream out(p, std::ios::binary);
             out << std::string("SQLite format 3\0", 16) << std::string(4000, '\x5a');
         }},
        // Our application id and version over a schema of someone else's
        // making: a view in place of a table whose query never ends, and
        // things that run or change what a query does.
        {"endless view", [&](const std::string& p) {
             makeOwnDb(p, "DROP TABLE buckets; CREATE VIEW buckets(layer, series, start, bytes) AS"
                          " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
                          " SELECT 0, 1, i, 1 FROM n;");
         }},
        {"trigger", [&](const std::string& p) {
             makeOwnDb(p, "CREATE TRIGGER t AFTER INSERT ON buckets BEGIN DELETE FROM series; END;");
         }},
        {"index on an expression",
         [&](const std::string& p) { makeOwnDb(p, "CREATE INDEX i ON buckets(bytes * 2);"); }},
        {"extra table", [&](const std::string& p) { makeOwnDb(p, "CREATE TABLE notes(x);"); }},
        {"changed table", [&](const std::string& p) {
             makeOwnDb(p, "DROP TABLE quota_marks; CREATE TABLE quota_marks(series, month, mark, extra);");
         }},
        {"missing table", [&](const std::string& p) { makeOwnDb(p, "DROP TABLE buckets;"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = File(std::string(c.Name) + ".db");
        c.Make(path);
        const std::string before = Contents(path);
        for (Mode mode : {Mode::ReadWrite, Mode::ReadOnly}) {
            try {
                THistoryStore store(path, mode);
                ADD_FAILURE() << "opened";
                store.SetReadTimeLimit(std::chrono::milliseconds(500));
                store.Query({});
            } catch (const EHistoryError& e) {
                EXPECT_NE(e.Message().find(path), std::string::npos) << e.Message();
            }
        }
        EXPECT_EQ(Contents(path), before);
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    }
}

// Files of this program that are not quite as it makes them now are read:
// one made before quota marks were kept (a writer adds their table), and
// one that the sqlite3 shell has run ANALYZE on.
TEST_F(HistoryStoreTest, ReadsItsOwnOlderAndAnalysedFiles)
{
    for (const char* change : {"DROP TABLE quota_marks", "ANALYZE"}) {
        SCOPED_TRACE(change);
        const std::string path = File(std::string(change).substr(0, 4) + ".db");
        THistoryStore(path, Mode::ReadWrite).Record({{1, "Web", Utc(2026, 1, 1), 5}});
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, change, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        const std::vector<THistoryRow> rows{{1, "Web", Utc(2026, 1, 1), 5}};
        EXPECT_EQ(THistoryStore(path, Mode::ReadOnly).Query({}), rows);
        THistoryStore writer(path, Mode::ReadWrite);
        EXPECT_TRUE(writer.MarkOnce(1, "Web", Utc(2026, 1, 1), 80));
        EXPECT_FALSE(writer.MarkOnce(1, "Web", Utc(2026, 1, 1), 80));
        EXPECT_EQ(writer.Query({}), rows);
    }
}

// A read that takes longer than its limit is given up with an error that
// names the file, and the store reads again under a longer limit.
TEST_F(HistoryStoreTest, AReadPastItsTimeLimitIsGivenUp)
{
    THistoryStore store(File(), Mode::ReadWrite);
    std::vector<THistoryAmount> amounts;
    for (std::int64_t minute = 0; minute < 50000; ++minute)
        amounts.push_back({1 + int(minute % 3), "Web", Utc(2025, 1, 1) + minute * 60, 1});
    store.Record(amounts);
    // No time at all: given up at the first check, whatever the machine's speed.
    store.SetReadTimeLimit(std::chrono::milliseconds(0));
    for (auto read : std::initializer_list<std::function<void()>>{
             [&] { store.Query({THistoryBy::Minute, {}, {}, {}}); }, [&] { store.BucketCounts(); }}) {
        try {
            read();
            ADD_FAILURE() << "a read of 50,000 buckets was not given up";
        } catch (const EHistoryError& e) {
            EXPECT_NE(e.Message().find(File()), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("took longer than 0 s"), std::string::npos) << e.Message();
        }
    }
    store.SetReadTimeLimit(THistoryStore::DefaultReadTimeLimit);
    EXPECT_EQ(store.Query({THistoryBy::Month, {}, {}, {}}).size(), 3u * 2u);
    EXPECT_EQ(store.BucketCounts()[0], 50000);
}

TEST_F(HistoryStoreTest, CreatesOnlyWhenWriting)
{
    EXPECT_THROW(THistoryStore(File(), Mode::ReadOnly), EHistoryError);
    EXPECT_FALSE(std::filesystem::exists(File()));
    // An empty file, and a missing folder, are made into a history file.
    std::ofstream(File("empty.db")).close();
    for (const std::string& path : {File("empty.db"), File("sub/dir/history.db")}) {
        THistoryStore(path, Mode::ReadWrite).Record({{1, "Web", Utc(2026, 1, 1), 5}});
        THistoryStore reader(path, Mode::ReadOnly);
        EXPECT_EQ(reader.Query({}), (std::vector<THistoryRow>{{1, "Web", Utc(2026, 1, 1), 5}}));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File("empty.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

} // namespace
