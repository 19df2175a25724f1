// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tuple>

namespace {

// Layers of the buckets table.
constexpr int MinuteLayer = 0;
constexpr int HourLayer = 1;
constexpr int DayLayer = 2;
constexpr std::int64_t SecondsPerDay = 24 * 60 * 60;

// Each key here carries a rule the methods below rely on. The UNIQUE pair in series lets Record
// and MarkOnce upsert a range and get its id back. The buckets key allows one bucket per layer,
// series and start, which every ON CONFLICT sum depends on. The quota_marks key makes a mark count
// once per series and month.
const char* const Schema = R"(
CREATE TABLE series(
  id INTEGER PRIMARY KEY,
  number INTEGER NOT NULL,
  name TEXT NOT NULL,
  UNIQUE(number, name));
CREATE TABLE buckets(
  layer INTEGER NOT NULL,
  series INTEGER NOT NULL REFERENCES series(id),
  start INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  PRIMARY KEY(layer, series, start)) WITHOUT ROWID;
CREATE TABLE quota_marks(
  series INTEGER NOT NULL REFERENCES series(id),
  month INTEGER NOT NULL,
  mark INTEGER NOT NULL,
  PRIMARY KEY(series, month, mark)) WITHOUT ROWID;
)";

// A table that files of this schema version made before quota marks lack;
// a writer adds it.
const char* const LaterTable = "quota_marks";
// What ANALYZE leaves (run from the sqlite3 shell, say): figures for the
// query planner, nothing that runs.
const char* const StatisticsTable = "sqlite_stat1";

// One entry of sqlite_schema: type, name, table, and the statement that
// made it (none for the indexes SQLite makes for UNIQUE).
using TSchemaEntry = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

// One prepared statement, finalised however the scope ends.
class TStatement {
public:
    // When prepare fails, the handle is finalised and set to null, and operator bool then reports
    // false. The error stays on the connection, so the caller's Fail can still read it from
    // sqlite3_errmsg.
    TStatement(sqlite3* Db, const char* Sql)
    {
        if (sqlite3_prepare_v2(Db, Sql, -1, &FStmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(FStmt);
            FStmt = nullptr;
        }
    }
    // Finalising a null statement does nothing, so a failed construction needs no separate path
    // here.
    ~TStatement() { sqlite3_finalize(FStmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    explicit operator bool() const { return FStmt != nullptr; }
    sqlite3_stmt* operator*() const { return FStmt; }

private:
    sqlite3_stmt* FStmt = nullptr;
};

// Copies by the column's byte count rather than up to the first NUL, so no bytes are lost. A NULL
// value gives an empty string.
std::string ColumnText(sqlite3_stmt* Stmt, int Column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(Stmt, Column));
    return text ? std::string(text, size_t(sqlite3_column_bytes(Stmt, Column))) : std::string();
}

// The entries of Db's schema; false when they cannot be read.
bool ReadSchema(sqlite3* Db, std::set<TSchemaEntry>& Entries)
{
    // Entries is added to and never cleared, so callers pass an empty set.
    TStatement s(Db, "SELECT type, name, tbl_name, sql FROM sqlite_schema");
    if (!s)
        return false;
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        std::optional<std::string> sql;
        // A NULL statement is kept apart from an empty one, because the automatic indexes have
        // none and the set must compare them exactly.
        if (sqlite3_column_type(*s, 3) != SQLITE_NULL)
            sql = ColumnText(*s, 3);
        Entries.emplace(ColumnText(*s, 0), ColumnText(*s, 1), ColumnText(*s, 2), std::move(sql));
    }
    // A step that ends in error, such as one interrupted by the read deadline, gives false rather
    // than a partial set.
    return rc == SQLITE_DONE;
}

// The entries a file of ours holds, and those it may hold: made by the
// same statements in memory, so the comparison is with SQLite's own record
// of them, byte for byte.
void OwnSchema(std::set<TSchemaEntry>& Entries, std::set<TSchemaEntry>& Optional)
{
    sqlite3* db = nullptr;
    // ANALYZE is run so that sqlite_stat1 exists and its exact entry can be recorded as optional.
    // A file where ANALYZE was run then still matches.
    const bool made = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_exec(db, Schema, nullptr, nullptr, nullptr) == SQLITE_OK &&
                      sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK && ReadSchema(db, Entries);
    // The handle is closed even when opening failed, since sqlite3_open_v2 may return one anyway.
    sqlite3_close(db);
    if (!made)
        throw EHistoryError("Cannot check history files: SQLite cannot make the history's tables in memory");
    // Moves every entry whose table is quota_marks, and the statistics table, from Entries to
    // Optional. Using erase's return value keeps the loop valid while it removes entries.
    for (auto e = Entries.begin(); e != Entries.end();) {
        if (std::get<2>(*e) == LaterTable || std::get<1>(*e) == StatisticsTable) {
            Optional.insert(*e);
            e = Entries.erase(e);
        } else {
            ++e;
        }
    }
}

// bucket(by, time): HistoryBucketStart for SQL, so that the program and the
// file agree on where local hours, days and months begin.
void BucketFunction(sqlite3_context* Context, int, sqlite3_value** Args)
{
    // The kind is THistoryBy as an integer, as RollUp and Query bind it. Any other value fails the
    // statement rather than being guessed at.
    const int by = sqlite3_value_int(Args[0]);
    if (by < int(THistoryBy::Minute) || by > int(THistoryBy::Month)) {
        sqlite3_result_error(Context, "bad bucket kind", -1);
        return;
    }
    sqlite3_result_int64(Context, HistoryBucketStart(THistoryBy(by), sqlite3_value_int64(Args[1])));
}

// Creates the missing folders of Path's parent, private to the user.
void MakeParentFolders(const std::string& Path)
{
    // The search starts at 1 so that a leading '/' does not ask for an empty folder, and the last
    // component is never made. For example, "/a/b/h.db" makes "/a" and then "/a/b". EEXIST is
    // accepted, so folders that already exist keep their mode.
    for (size_t slash = Path.find('/', 1); slash != std::string::npos; slash = Path.find('/', slash + 1))
        if (mkdir(Path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            throw EHistoryError("Cannot create the folder of " + Path + ": " + std::strerror(errno));
}

} // namespace

std::int64_t HistoryBucketStart(THistoryBy By, std::int64_t Time)
{
    if (By == THistoryBy::Minute)
        return Time - ((Time % 60) + 60) % 60;
    const std::time_t t = static_cast<std::time_t>(Time);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_sec = 0;
    local.tm_min = 0;
    // For Hour, tm_isdst keeps the value localtime_r gave. When clocks go back, the repeated local
    // hour then maps to the occurrence that holds Time.
    if (By != THistoryBy::Hour) {
        local.tm_hour = 0;
        // Midnight may lie on the other side of a clock change.
        local.tm_isdst = -1;
        if (By == THistoryBy::Month)
            local.tm_mday = 1;
    }
    return static_cast<std::int64_t>(std::mktime(&local));
}

// Gives up a read that runs past its time, through the progress handler.
class THistoryStore::TReadDeadline {
public:
    explicit TReadDeadline(const THistoryStore& Store) : FStore(Store)
    {
        // Sets the deadline on the store itself, since the progress handler only receives the
        // store. FReadDeadline is mutable so that const reads can set it.
        Store.FReadDeadline = std::chrono::steady_clock::now() + Store.FReadTimeLimit;
    }
    // Resets the deadline to never when the read ends, so writes between reads are not
    // interrupted.
    ~TReadDeadline() { FStore.FReadDeadline = std::chrono::steady_clock::time_point::max(); }
    TReadDeadline(const TReadDeadline&) = delete;
    TReadDeadline& operator=(const TReadDeadline&) = delete;

private:
    const THistoryStore& FStore;
};

int THistoryStore::Progress(void* Store)
{
    // SQLite calls this every 1000 virtual machine steps. A non-zero return stops the statement
    // with SQLITE_INTERRUPT, which Fail reports as the time limit.
    return std::chrono::steady_clock::now() >= static_cast<const THistoryStore*>(Store)->FReadDeadline ? 1 : 0;
}

THistoryStore::THistoryStore(const std::string& Path, TMode Mode) : FPath(Path)
{
    const bool readOnly = Mode == TMode::ReadOnly;
    if (!readOnly)
        MakeParentFolders(Path);
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // NOMUTEX leaves SQLite's own locking off on this connection, so it must be used from one
    // thread at a time.
    if (sqlite3_open_v2(Path.c_str(), &FDb, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A null handle after a failed open means SQLite could not allocate one, so there is no
        // message to read.
        const std::string reason = FDb ? sqlite3_errmsg(FDb) : "out of memory";
        sqlite3_close(FDb);
        FDb = nullptr;
        throw EHistoryError("Cannot open the history file " + Path + ": " + reason);
    }
    try {
        // Extended codes are turned on here, which is why CheckOwnFile masks them with 0xff to get
        // the primary code.
        sqlite3_extended_result_codes(FDb, 1);
        // Readers and the tray meet briefly; the tray never waits long on
        // its own thread.
        sqlite3_busy_timeout(FDb, readOnly ? 5000 : 250);
        // The file may come from anyone. Nothing in it runs: no views or
        // triggers, no functions called from its schema (trusted_schema
        // off), and SQL cannot damage it (defensive mode). The schema check
        // below refuses such files; these hold even where it could miss.
        int off = 1, on = 0;
        // Each call writes back the setting now in force. The flags start at the opposite of the
        // wanted value, so a setting that was not applied fails the open instead of passing
        // unseen.
        if (sqlite3_db_config(FDb, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1 ||
            sqlite3_db_config(FDb, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &off) != SQLITE_OK || off != 0 ||
            sqlite3_db_config(FDb, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &off) != SQLITE_OK || off != 0 ||
            sqlite3_db_config(FDb, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off) != SQLITE_OK || off != 0)
            Fail("Cannot open the history file");
        // The handler is installed before CheckOwnFile, so the schema reads there are bounded by
        // the read time limit.
        sqlite3_progress_handler(FDb, 1000, Progress, this);
        // The function is registered before the file is checked. DIRECTONLY means only top-level
        // SQL can call it, never anything stored in the file's schema.
        if (sqlite3_create_function(FDb, "bucket", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                    BucketFunction, nullptr, nullptr) != SQLITE_OK)
            Fail("Cannot open the history file");
        CheckOwnFile(readOnly);
        // Device and inode are taken only after the file has been checked or created. If stat
        // fails they stay 0.
        struct stat st {};
        if (stat(Path.c_str(), &st) == 0) {
            FDevice = st.st_dev;
            FInode = st.st_ino;
        }
    } catch (...) {
        sqlite3_close(FDb);
        FDb = nullptr;
        throw;
    }
}

THistoryStore::~THistoryStore() { sqlite3_close(FDb); }

bool THistoryStore::StillAtPath() const
{
    struct stat st {};
    // A rename or a delete-and-recreate at FPath changes the inode, so the result is false even
    // when a file exists there.
    return stat(FPath.c_str(), &st) == 0 && st.st_dev == FDevice && st.st_ino == FInode;
}

void THistoryStore::Fail(const std::string& What) const
{
    // The message depends on the connection's latest error, so this must be called right after the
    // SQLite call that failed. For example, a limit of 10000 ms prints as "10 s".
    if (sqlite3_errcode(FDb) == SQLITE_INTERRUPT) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g s", double(FReadTimeLimit.count()) / 1000);
        throw EHistoryError(What + " " + FPath + ": reading it took longer than " + limit +
                            "; it is left as it is");
    }
    throw EHistoryError(What + " " + FPath + ": " + sqlite3_errmsg(FDb));
}

void THistoryStore::Exec(const char* Sql) const
{
    // sqlite3_exec runs every statement in Sql. This is how the multi-statement Schema runs in one
    // call.
    if (sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("Cannot use the history file");
}

// Nothing is written before the file is known to be ours or empty: a file
// of another program is left exactly as it was.
void THistoryStore::CheckOwnFile(bool ReadOnly)
{
    // The deadline is held in an optional so it can end before the journal-mode switch, which
    // writes.
    std::optional<TReadDeadline> deadline(std::in_place, *this);
    std::int64_t appId = 0, version = 0, objects = 0;
    {
        // All three values come from one query. On a file that is not SQLite, this first read
        // fails with NOTADB.
        TStatement s(FDb, "SELECT (SELECT application_id FROM pragma_application_id),"
                          " (SELECT user_version FROM pragma_user_version),"
                          " (SELECT count(*) FROM sqlite_schema)");
        if (!s || sqlite3_step(*s) != SQLITE_ROW) {
            const int code = sqlite3_extended_errcode(FDb) & 0xff;
            if (code == SQLITE_NOTADB)
                throw EHistoryError("The file " + FPath + " is not a Varno history file; it is left as it is");
            if (code == SQLITE_CORRUPT)
                throw EHistoryError("The history file " + FPath + " is damaged; it is left as it is");
            Fail("Cannot read the history file");
        }
        appId = sqlite3_column_int64(*s, 0);
        version = sqlite3_column_int64(*s, 1);
        objects = sqlite3_column_int64(*s, 2);
    }
    if (appId == ApplicationId) {
        if (version != SchemaVersion)
            throw EHistoryError("The history file " + FPath + " has version " + std::to_string(version) +
                                ", which this program does not know");
        CheckOwnSchema(ReadOnly);
    } else if (appId != 0 || version != 0 || objects != 0) {
        throw EHistoryError("The file " + FPath + " is not a Varno history file; it is left as it is");
    } else if (ReadOnly) {
        throw EHistoryError("The history file " + FPath + " holds no history");
    } else {
        Exec("BEGIN IMMEDIATE");
        try {
            Exec(Schema);
            Exec(("PRAGMA application_id = " + std::to_string(ApplicationId)).c_str());
            Exec(("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str());
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    deadline.reset();
    if (!ReadOnly) {
        // WAL lets the tools read while the tray writes; NORMAL loses at
        // most the last commits on a power cut, never the file.
        TStatement s(FDb, "PRAGMA journal_mode = WAL");
        if (!s || sqlite3_step(*s) != SQLITE_ROW)
            Fail("Cannot use the history file");
        Exec("PRAGMA synchronous = NORMAL");
    }
}

// The file's tables and indexes are exactly those this program makes; a
// file with a view or trigger of the same name, an extra index or table,
// or a changed column is not ours. (A view over an endless recursive query
// would otherwise hang every reader.)
void THistoryStore::CheckOwnSchema(bool ReadOnly)
{
    std::set<TSchemaEntry> own, optional, found;
    OwnSchema(own, optional);
    if (!ReadSchema(FDb, found))
        Fail("Cannot read the history file");
    // The lambda throws, so the first entry that does not match ends the check.
    auto refuse = [&](const TSchemaEntry& e, const char* what) {
        throw EHistoryError("The file " + FPath + " is not a Varno history file: its " + std::get<0>(e) + " \"" +
                            std::get<1>(e) + "\" " + what + "; it is left as it is");
    };
    // Entries are compared whole, statement text included. A changed quota_marks definition is
    // therefore refused, while an unchanged one or sqlite_stat1 passes.
    for (const TSchemaEntry& e : found)
        if (!own.count(e) && !optional.count(e))
            refuse(e, "is not one of Varno's");
    // Optional entries are not required, so a file without quota_marks passes here and a reader
    // can still use it.
    for (const TSchemaEntry& e : own)
        if (!found.count(e))
            refuse(e, "is missing");
    if (ReadOnly)
        return;
    // A writer adds quota_marks by running the statement SQLite recorded for it. Entries with no
    // statement are skipped, and the statistics table is excluded because its table name does not
    // match.
    for (const TSchemaEntry& e : optional)
        if (std::get<2>(e) == LaterTable && std::get<3>(e) && !found.count(e))
            Exec(std::get<3>(e)->c_str());
}

void THistoryStore::Record(const std::vector<THistoryAmount>& Amounts)
{
    Exec("BEGIN IMMEDIATE");
    try {
        // DO UPDATE sets nothing new, but unlike DO NOTHING it makes RETURNING give the id for an
        // existing series as well as a new one.
        TStatement series(FDb, "INSERT INTO series(number, name) VALUES(?1, ?2)"
                               " ON CONFLICT(number, name) DO UPDATE SET number = number RETURNING id");
        TStatement bucket(FDb, "INSERT INTO buckets(layer, series, start, bytes) VALUES(0, ?1, ?2, ?3)"
                               " ON CONFLICT(layer, series, start) DO UPDATE SET bytes = bytes + excluded.bytes");
        if (!series || !bucket)
            Fail("Cannot write to the history file");
        for (const THistoryAmount& a : Amounts) {
            // Zero amounts are skipped entirely, so they create neither a series row nor an empty
            // bucket.
            if (a.Bytes == 0)
                continue;
            sqlite3_reset(*series);
            sqlite3_bind_int(*series, 1, a.Range);
            sqlite3_bind_text(*series, 2, a.Name.data(), int(a.Name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(*series) != SQLITE_ROW)
                Fail("Cannot write to the history file");
            const std::int64_t id = sqlite3_column_int64(*series, 0);
            // The series statement is reset after its id is read, so it does not stay open while
            // the bucket insert runs.
            sqlite3_reset(*series);
            sqlite3_reset(*bucket);
            sqlite3_bind_int64(*bucket, 1, id);
            // Amounts in the same minute land on one row and are added together. For example,
            // times 125 and 170 both go to start 120.
            sqlite3_bind_int64(*bucket, 2, HistoryBucketStart(THistoryBy::Minute, a.Time));
            sqlite3_bind_int64(*bucket, 3, a.Bytes);
            if (sqlite3_step(*bucket) != SQLITE_DONE)
                Fail("Cannot write to the history file");
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void THistoryStore::RollUp(std::int64_t Now)
{
    // Both cuts are bucket starts, so no coarse bucket is split. For example, with Now at 15:37,
    // hourCut is 15:00 two days earlier, and every minute of one hour falls on the same side of
    // it.
    const std::int64_t hourCut = HistoryBucketStart(THistoryBy::Hour, Now - MinuteDays * SecondsPerDay);
    const std::int64_t dayCut = HistoryBucketStart(THistoryBy::Day, Now - HourDays * SecondsPerDay);
    Exec("BEGIN IMMEDIATE");
    try {
        // Coarse first, so that a minute moves at most one layer per call
        // and each step sees only whole buckets.
        const struct {
            int From, To;
            THistoryBy By;
            std::int64_t Cut;
        } steps[] = {{HourLayer, DayLayer, THistoryBy::Day, dayCut},
                     {MinuteLayer, HourLayer, THistoryBy::Hour, hourCut}};
        for (const auto& step : steps) {
            // GROUP BY sums the fine buckets into each coarse one, and the upsert adds to a coarse
            // bucket already there from an earlier call. For example, 10:00 with 5 bytes and 10:01
            // with 7 become a 10:00 hour with 12. The delete then uses the same condition in the
            // same transaction, so no byte is lost or counted twice.
            TStatement move(FDb, "INSERT INTO buckets(layer, series, start, bytes)"
                                 " SELECT ?2, series, bucket(?3, start) AS b, sum(bytes) FROM buckets"
                                 " WHERE layer = ?1 AND start < ?4 GROUP BY series, b"
                                 " ON CONFLICT(layer, series, start) DO UPDATE SET bytes = bytes + excluded.bytes");
            TStatement drop(FDb, "DELETE FROM buckets WHERE layer = ?1 AND start < ?2");
            if (!move || !drop)
                Fail("Cannot roll up the history file");
            sqlite3_bind_int(*move, 1, step.From);
            sqlite3_bind_int(*move, 2, step.To);
            sqlite3_bind_int(*move, 3, int(step.By));
            sqlite3_bind_int64(*move, 4, step.Cut);
            sqlite3_bind_int(*drop, 1, step.From);
            sqlite3_bind_int64(*drop, 2, step.Cut);
            if (sqlite3_step(*move) != SQLITE_DONE || sqlite3_step(*drop) != SQLITE_DONE)
                Fail("Cannot roll up the history file");
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<THistoryRow> THistoryStore::Query(const THistoryQuery& Query) const
{
    const TReadDeadline deadline(*this);
    // bucket() regroups stored rows of any layer into the requested kind. Since and Until compare
    // the stored start, before that regrouping.
    TStatement s(FDb, "SELECT s.number, s.name, bucket(?1, b.start) AS t, sum(b.bytes) FROM buckets b"
                      " JOIN series s ON s.id = b.series"
                      " WHERE b.start >= ?2 AND b.start < ?3 AND (?4 IS NULL OR s.name = ?4)"
                      " GROUP BY s.number, s.name, t ORDER BY s.number, s.name, t");
    if (!s)
        Fail("Cannot read the history file");
    sqlite3_bind_int(*s, 1, int(Query.By));
    // Missing bounds become the int64 extremes, so one statement serves every query.
    sqlite3_bind_int64(*s, 2, Query.Since.value_or(INT64_MIN));
    sqlite3_bind_int64(*s, 3, Query.Until.value_or(INT64_MAX));
    // Left unbound, ?4 is NULL, and the name filter then passes every row. A name matches ranges
    // of any number.
    if (Query.Range)
        sqlite3_bind_text(*s, 4, Query.Range->data(), int(Query.Range->size()), SQLITE_TRANSIENT);
    std::vector<THistoryRow> rows;
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        THistoryRow row;
        row.Range = sqlite3_column_int(*s, 0);
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(*s, 1));
        // Copies by byte count, as ColumnText does, and a NULL name gives an empty string.
        row.Name.assign(name ? name : "", size_t(sqlite3_column_bytes(*s, 1)));
        row.Start = sqlite3_column_int64(*s, 2);
        row.Bytes = sqlite3_column_int64(*s, 3);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        Fail("Cannot read the history file");
    return rows;
}

std::int64_t THistoryStore::Used(int Range, const std::string& Name, std::int64_t Since) const
{
    const TReadDeadline deadline(*this);
    // coalesce makes a range with no buckets give 0 rather than NULL. All layers are summed, so
    // rolled-up buckets starting at or after Since still count.
    TStatement s(FDb, "SELECT coalesce(sum(b.bytes), 0) FROM buckets b JOIN series s ON s.id = b.series"
                      " WHERE s.number = ?1 AND s.name = ?2 AND b.start >= ?3");
    if (!s)
        Fail("Cannot read the history file");
    sqlite3_bind_int(*s, 1, Range);
    sqlite3_bind_text(*s, 2, Name.data(), int(Name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(*s, 3, Since);
    if (sqlite3_step(*s) != SQLITE_ROW)
        Fail("Cannot read the history file");
    return sqlite3_column_int64(*s, 0);
}

bool THistoryStore::MarkOnce(int Range, const std::string& Name, std::int64_t Month, int Mark)
{
    TStatement series(FDb, "INSERT INTO series(number, name) VALUES(?1, ?2)"
                           " ON CONFLICT(number, name) DO UPDATE SET number = number RETURNING id");
    // OR IGNORE turns a repeat of the same series, month and mark into no change rather than an
    // error.
    TStatement mark(FDb, "INSERT OR IGNORE INTO quota_marks(series, month, mark) VALUES(?1, ?2, ?3)");
    if (!series || !mark)
        Fail("Cannot write to the history file");
    sqlite3_bind_int(*series, 1, Range);
    sqlite3_bind_text(*series, 2, Name.data(), int(Name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(*series) != SQLITE_ROW)
        Fail("Cannot write to the history file");
    const std::int64_t id = sqlite3_column_int64(*series, 0);
    sqlite3_reset(*series);
    sqlite3_bind_int64(*mark, 1, id);
    sqlite3_bind_int64(*mark, 2, Month);
    sqlite3_bind_int(*mark, 3, Mark);
    if (sqlite3_step(*mark) != SQLITE_DONE)
        Fail("Cannot write to the history file");
    // sqlite3_changes counts only the last INSERT. It is 1 for a first mark and 0 when the row
    // already existed.
    return sqlite3_changes(FDb) == 1;
}

std::vector<std::int64_t> THistoryStore::BucketCounts() const
{
    const TReadDeadline deadline(*this);
    // One count per layer, with 0 for a layer that has no rows. Layer values outside 0 to 2 are
    // ignored.
    std::vector<std::int64_t> counts(3, 0);
    TStatement s(FDb, "SELECT layer, count(*) FROM buckets GROUP BY layer");
    if (!s)
        Fail("Cannot read the history file");
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        const int layer = sqlite3_column_int(*s, 0);
        if (layer >= 0 && layer < 3)
            counts[size_t(layer)] = sqlite3_column_int64(*s, 1);
    }
    if (rc != SQLITE_DONE)
        Fail("Cannot read the history file");
    return counts;
}
