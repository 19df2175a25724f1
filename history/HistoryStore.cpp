#include "history/HistoryStore.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// Layers of the buckets table.
constexpr int MinuteLayer = 0;
constexpr int HourLayer = 1;
constexpr int DayLayer = 2;
constexpr std::int64_t SecondsPerDay = 24 * 60 * 60;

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

// One prepared statement, finalised however the scope ends.
class TStatement {
public:
    TStatement(sqlite3* Db, const char* Sql)
    {
        if (sqlite3_prepare_v2(Db, Sql, -1, &FStmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(FStmt);
            FStmt = nullptr;
        }
    }
    ~TStatement() { sqlite3_finalize(FStmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    explicit operator bool() const { return FStmt != nullptr; }
    sqlite3_stmt* operator*() const { return FStmt; }

private:
    sqlite3_stmt* FStmt = nullptr;
};

// bucket(by, time): HistoryBucketStart for SQL, so that the program and the
// file agree on where local hours, days and months begin.
void BucketFunction(sqlite3_context* Context, int, sqlite3_value** Args)
{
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
    if (By != THistoryBy::Hour) {
        local.tm_hour = 0;
        // Midnight may lie on the other side of a clock change.
        local.tm_isdst = -1;
        if (By == THistoryBy::Month)
            local.tm_mday = 1;
    }
    return static_cast<std::int64_t>(std::mktime(&local));
}

THistoryStore::THistoryStore(const std::string& Path, TMode Mode) : FPath(Path)
{
    const bool readOnly = Mode == TMode::ReadOnly;
    if (!readOnly)
        MakeParentFolders(Path);
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(Path.c_str(), &FDb, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string reason = FDb ? sqlite3_errmsg(FDb) : "out of memory";
        sqlite3_close(FDb);
        FDb = nullptr;
        throw EHistoryError("Cannot open the history file " + Path + ": " + reason);
    }
    try {
        sqlite3_extended_result_codes(FDb, 1);
        // Readers and the tray meet briefly; the tray never waits long on
        // its own thread.
        sqlite3_busy_timeout(FDb, readOnly ? 5000 : 250);
        if (sqlite3_create_function(FDb, "bucket", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, BucketFunction,
                                    nullptr, nullptr) != SQLITE_OK)
            Fail("Cannot open the history file");
        CheckOwnFile(readOnly);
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
    return stat(FPath.c_str(), &st) == 0 && st.st_dev == FDevice && st.st_ino == FInode;
}

void THistoryStore::Fail(const std::string& What) const
{
    throw EHistoryError(What + " " + FPath + ": " + sqlite3_errmsg(FDb));
}

void THistoryStore::Exec(const char* Sql) const
{
    if (sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("Cannot use the history file");
}

// Nothing is written before the file is known to be ours or empty: a file
// of another program is left exactly as it was.
void THistoryStore::CheckOwnFile(bool ReadOnly)
{
    std::int64_t appId = 0, version = 0, objects = 0;
    {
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
    if (!ReadOnly) {
        // WAL lets the tools read while the tray writes; NORMAL loses at
        // most the last commits on a power cut, never the file.
        TStatement s(FDb, "PRAGMA journal_mode = WAL");
        if (!s || sqlite3_step(*s) != SQLITE_ROW)
            Fail("Cannot use the history file");
        Exec("PRAGMA synchronous = NORMAL");
    }
}

void THistoryStore::Record(const std::vector<THistoryAmount>& Amounts)
{
    Exec("BEGIN IMMEDIATE");
    try {
        TStatement series(FDb, "INSERT INTO series(number, name) VALUES(?1, ?2)"
                               " ON CONFLICT(number, name) DO UPDATE SET number = number RETURNING id");
        TStatement bucket(FDb, "INSERT INTO buckets(layer, series, start, bytes) VALUES(0, ?1, ?2, ?3)"
                               " ON CONFLICT(layer, series, start) DO UPDATE SET bytes = bytes + excluded.bytes");
        if (!series || !bucket)
            Fail("Cannot write to the history file");
        for (const THistoryAmount& a : Amounts) {
            if (a.Bytes == 0)
                continue;
            sqlite3_reset(*series);
            sqlite3_bind_int(*series, 1, a.Range);
            sqlite3_bind_text(*series, 2, a.Name.data(), int(a.Name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(*series) != SQLITE_ROW)
                Fail("Cannot write to the history file");
            const std::int64_t id = sqlite3_column_int64(*series, 0);
            sqlite3_reset(*series);
            sqlite3_reset(*bucket);
            sqlite3_bind_int64(*bucket, 1, id);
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
    TStatement s(FDb, "SELECT s.number, s.name, bucket(?1, b.start) AS t, sum(b.bytes) FROM buckets b"
                      " JOIN series s ON s.id = b.series"
                      " WHERE b.start >= ?2 AND b.start < ?3 AND (?4 IS NULL OR s.name = ?4)"
                      " GROUP BY s.number, s.name, t ORDER BY s.number, s.name, t");
    if (!s)
        Fail("Cannot read the history file");
    sqlite3_bind_int(*s, 1, int(Query.By));
    sqlite3_bind_int64(*s, 2, Query.Since.value_or(INT64_MIN));
    sqlite3_bind_int64(*s, 3, Query.Until.value_or(INT64_MAX));
    if (Query.Range)
        sqlite3_bind_text(*s, 4, Query.Range->data(), int(Query.Range->size()), SQLITE_TRANSIENT);
    std::vector<THistoryRow> rows;
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        THistoryRow row;
        row.Range = sqlite3_column_int(*s, 0);
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(*s, 1));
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
    return sqlite3_changes(FDb) == 1;
}

std::vector<std::int64_t> THistoryStore::BucketCounts() const
{
    std::vector<std::int64_t> counts(3, 0);
    TStatement s(FDb, "SELECT layer, count(*) FROM buckets GROUP BY layer");
    if (!s)
        Fail("Cannot read the history file");
    while (sqlite3_step(*s) == SQLITE_ROW) {
        const int layer = sqlite3_column_int(*s, 0);
        if (layer >= 0 && layer < 3)
            counts[size_t(layer)] = sqlite3_column_int64(*s, 1);
    }
    return counts;
}
