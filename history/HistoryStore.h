// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The history file: how many bytes each range counted, by time, in an SQLite
// database that nothing clears.
//
// Amounts land in minute buckets. RollUp folds minutes older than
// MinuteDays into hours and hours older than HourDays into local days, so a
// year of many ranges stays small; the sums are the same before and after.
// Times are Unix seconds; days and months are those of the local time zone
// (TZ).

#include "platform/SysUtils.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// One range's bytes of one counting period, as the tray closes it.
struct THistoryAmount {
    int Range = 0;           // 1-based range number
    std::string Name;        // the range's display name
    std::int64_t Time = 0;   // when the bytes were counted
    std::int64_t Bytes = 0;
};

enum class THistoryBy { Minute, Hour, Day, Month };

struct THistoryQuery {
    THistoryBy By = THistoryBy::Day;
    std::optional<std::int64_t> Since; // buckets starting at or after
    std::optional<std::int64_t> Until; // buckets starting before
    std::optional<std::string> Range;  // display name
};

struct THistoryRow {
    int Range = 0;
    std::string Name;
    std::int64_t Start = 0; // start of the bucket
    std::int64_t Bytes = 0;
    bool operator==(const THistoryRow&) const = default;
};

// A history file that cannot be used: unreadable, corrupt, from another
// program, read-only or full. The text names the file and the reason.
class EHistoryError : public Exception {
public:
    using Exception::Exception;
};

class THistoryStore {
public:
    // SQLite's application_id of our files ("Varn") and the schema's version.
    static constexpr std::int32_t ApplicationId = 0x5661726e;
    static constexpr int SchemaVersion = 1;
    static constexpr int MinuteDays = 2;
    static constexpr int HourDays = 62;

    // A read that takes longer is given up: the file may come from anyone,
    // and a reader must not hang on it.
    static constexpr std::chrono::milliseconds DefaultReadTimeLimit{10000};

    enum class TMode { ReadWrite, ReadOnly };

    // Opens the file, creating it (and its folder) in ReadWrite mode when it
    // is missing or empty. A file that is not ours (another program's, or
    // one whose tables, indexes, views or triggers are not exactly those
    // this program makes) is refused and left as it is. Raises
    // EHistoryError.
    THistoryStore(const std::string& Path, TMode Mode);
    ~THistoryStore();
    THistoryStore(const THistoryStore&) = delete;
    THistoryStore& operator=(const THistoryStore&) = delete;

    // Adds the amounts in one transaction: all of them or, on failure
    // (EHistoryError), none.
    void Record(const std::vector<THistoryAmount>& Amounts);
    // Folds old fine buckets into coarse ones, as of Now, in one transaction.
    void RollUp(std::int64_t Now);
    std::vector<THistoryRow> Query(const THistoryQuery& Query) const;
    // Bytes of one range counted at or after Since.
    std::int64_t Used(int Range, const std::string& Name, std::int64_t Since) const;
    // Notes that a quota mark (80, 100) of the quota month beginning at
    // Month was told for the range; false when it had been already.
    bool MarkOnce(int Range, const std::string& Name, std::int64_t Month, int Mark);
    // How many buckets each layer holds: minutes, hours, days.
    std::vector<std::int64_t> BucketCounts() const;

    // Every later read (Query, Used, BucketCounts) gives up with
    // EHistoryError after Limit.
    void SetReadTimeLimit(std::chrono::milliseconds Limit) { FReadTimeLimit = Limit; }

    const std::string& Path() const { return FPath; }
    // False when the file at Path is no longer the one opened (removed or
    // replaced): writing on would go nowhere anyone can read.
    bool StillAtPath() const;

private:
    class TReadDeadline;
    static int Progress(void* Store);

    void Exec(const char* Sql) const;
    [[noreturn]] void Fail(const std::string& What) const;
    void CheckOwnFile(bool ReadOnly);
    void CheckOwnSchema(bool ReadOnly);

    std::string FPath;
    sqlite3* FDb = nullptr;
    std::chrono::milliseconds FReadTimeLimit = DefaultReadTimeLimit;
    // When the running read is given up; none while writing.
    mutable std::chrono::steady_clock::time_point FReadDeadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t FDevice = 0, FInode = 0;
};

// Start of the bucket of By that holds Time, in the local time zone.
std::int64_t HistoryBucketStart(THistoryBy By, std::int64_t Time);
