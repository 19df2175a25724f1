// SPDX-License-Identifier: GPL-3.0-or-later
// varno-history [--by hour|day|month] [--since DATE] [--until DATE]
//               [--range NAME] [--json | --csv] [--file PATH]
//
// Prints how many bytes each range counted, per hour, day or month, from the
// history file that the tray writes (ProgramFiles().HistoryFile unless
// --file names another). Dates are local: YYYY-MM-DD; --since from the start
// of that day, --until to the end of it.
//
// Exit status: 0 with history shown, 1 when there is none or the file
// cannot be read, 2 for usage errors.

#include "history/HistoryStore.h"
#include "platform/Printable.h"
#include "platform/ProgramFiles.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const Program = "varno-history";

enum class TFormat { Table, Json, Csv };

struct TOptions {
    THistoryQuery Query;
    TFormat Format = TFormat::Table;
    std::string File;
};

// Writes the problem, if any, then the usage text to stderr, and returns 2 so the parser can end
// with return Usage(...). The problem goes through PrintableText because it can quote the user's
// own argument.
int Usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << Program << ": " << PrintableText(problem) << "\n";
    std::cerr << "usage: " << Program
              << " [--by hour|day|month] [--since DATE] [--until DATE] [--range NAME] [--json | --csv] [--file PATH]\n"
                 "  DATE is YYYY-MM-DD, local time; --since and --until both include their day\n";
    return 2;
}

// Local midnight of a YYYY-MM-DD date, DaysLater days on; nothing for a
// text that is not a real date.
std::optional<std::int64_t> LocalMidnight(const std::string& text, int DaysLater)
{
    int year, month, day;
    char end;
    // The size and dash checks fix the layout. The trailing %c makes sscanf return 4 when anything
    // follows the day, as in 2026-03-5x, so only exactly three fields pass.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &end) != 3)
        return std::nullopt;
    // tm_isdst -1 lets mktime work out whether daylight saving applies that day. mktime normalizes
    // out-of-range fields, so a copy is converted and compared: 2026-02-30 comes back as March 2
    // and is rejected.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    std::tm check = t;
    if (std::mktime(&check) == -1 || check.tm_year != t.tm_year || check.tm_mon != t.tm_mon || check.tm_mday != day)
        return std::nullopt;
    // Adding days relies on the same normalization: --until 2026-01-31 with DaysLater 1 yields
    // 2026-02-01 00:00 local, the end of the named day.
    t.tm_mday += DaysLater;
    return static_cast<std::int64_t>(std::mktime(&t));
}

// Formats a Unix time in the local zone with strftime; the formats used here all fit the 64-byte
// buffer.
std::string LocalText(std::int64_t time, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// ISO 8601 with the offset that applied then: 2026-03-05T00:00:00+01:00.
std::string IsoText(std::int64_t time)
{
    // %z yields +0100, and a colon goes before its last two digits to give +01:00. The size check
    // keeps the insert inside the string.
    std::string text = LocalText(time, "%Y-%m-%dT%H:%M:%S%z");
    if (text.size() >= 5)
        text.insert(text.size() - 2, ":");
    return text;
}

// Labels a bucket by its start at the grouping's resolution, so an hour bucket shows its minutes
// as 00. Month, and any value not listed, uses year and month.
const char* BucketFormat(THistoryBy by)
{
    switch (by) {
    case THistoryBy::Minute:
        return "%Y-%m-%d %H:%M";
    case THistoryBy::Hour:
        return "%Y-%m-%d %H:00";
    case THistoryBy::Day:
        return "%Y-%m-%d";
    case THistoryBy::Month:
        break;
    }
    return "%Y-%m";
}

void PrintTable(const std::vector<THistoryRow>& rows, THistoryBy by)
{
    // The first pass stores each cell's text and widens each column to its longest cell. The
    // starting widths are the lengths of the headers Name, Start and Bytes.
    std::vector<std::string> names, starts, bytes;
    size_t nameWidth = 4, startWidth = 5, bytesWidth = 5;
    for (const THistoryRow& row : rows) {
        size_t width = 0;
        // Name width is the shown width that PrintableText reports, not the byte count, since
        // masked text need not take one column per byte.
        names.push_back(PrintableText(row.Name, TLineBreaks::Mask, &width));
        nameWidth = std::max(nameWidth, width);
        starts.push_back(LocalText(row.Start, BucketFormat(by)));
        startWidth = std::max(startWidth, starts.back().size());
        bytes.push_back(std::to_string(row.Bytes));
        bytesWidth = std::max(bytesWidth, bytes.back().size());
    }
    // Pads using the shown width rather than size(). Width never falls below shown because the
    // widths are maxima over all rows.
    auto pad = [](const std::string& text, size_t shown, size_t width) { return text + std::string(width - shown, ' '); };
    std::cout << "Range  " << pad("Name", 4, nameWidth) << "  " << pad("Start", 5, startWidth) << "  "
              << std::string(bytesWidth - 5, ' ') << "Bytes\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        size_t width = 0;
        // Only the masked names were stored, so each name's shown width is computed again for
        // padding.
        PrintableText(rows[i].Name, TLineBreaks::Mask, &width);
        const std::string number = std::to_string(rows[i].Range);
        // The range number is right-aligned in five columns to match the 'Range  ' header. A
        // longer number pushes the rest of its row right.
        std::cout << std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') << number << "  "
                  << pad(names[i], width, nameWidth) << "  " << pad(starts[i], starts[i].size(), startWidth) << "  "
                  << std::string(bytesWidth - bytes[i].size(), ' ') << bytes[i] << "\n";
    }
}

void PrintJson(const std::vector<THistoryRow>& rows)
{
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each object starts on its own line indented by one space; with no rows the output is
        // just [].
        out += i ? ",\n " : "\n ";
        out += "{\"name\":" + JsonString(rows[i].Name) + ",\"number\":" + std::to_string(rows[i].Range) +
               ",\"start\":\"" + IsoText(rows[i].Start) + "\",\"bytes\":" + std::to_string(rows[i].Bytes) + "}";
    }
    std::cout << out << (rows.empty() ? "]\n" : "\n]\n");
}

void PrintCsv(const std::vector<THistoryRow>& rows)
{
    // Uses CRLF line endings as in RFC 4180. The header is printed even when there are no rows,
    // and names go through CsvField for quoting.
    std::cout << "number,name,start,bytes\r\n";
    for (const THistoryRow& row : rows)
        std::cout << row.Range << "," << CsvField(row.Name) << "," << IsoText(row.Start) << "," << row.Bytes << "\r\n";
}

} // namespace

int main(int argc, char** argv)
{
    TOptions options;
    // Tracks any earlier --json or --csv, so even a repeated --json is a usage error.
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the value and advances i past it. Gives nothing when the flag
        // is the last argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--json" || arg == "--csv") {
            if (formatGiven)
                return Usage("--json and --csv exclude each other");
            formatGiven = true;
            options.Format = arg == "--json" ? TFormat::Json : TFormat::Csv;
        } else if (arg == "--by" || arg == "--since" || arg == "--until" || arg == "--range" || arg == "--file") {
            const auto v = value();
            if (!v)
                return Usage(arg + " needs a value");
            if (arg == "--by") {
                if (*v == "hour")
                    options.Query.By = THistoryBy::Hour;
                else if (*v == "day")
                    options.Query.By = THistoryBy::Day;
                else if (*v == "month")
                    options.Query.By = THistoryBy::Month;
                else
                    return Usage("--by takes hour, day or month, not '" + *v + "'");
            } else if (arg == "--since" || arg == "--until") {
                // --since takes the day's midnight and --until the next day's, so both include
                // their day. A repeated flag overwrites the earlier one.
                const auto t = LocalMidnight(*v, arg == "--since" ? 0 : 1);
                if (!t)
                    return Usage(arg + " takes a date YYYY-MM-DD, not '" + *v + "'");
                (arg == "--since" ? options.Query.Since : options.Query.Until) = *t;
            } else if (arg == "--range") {
                options.Query.Range = *v;
            } else {
                options.File = *v;
            }
        } else if (arg == "--help" || arg == "-h") {
            Usage("");
            return 0;
        } else {
            return Usage("unknown argument '" + arg + "'");
        }
    }
    // Same-day --since and --until pass, because until then lies a day later. --since 2026-03-06
    // --until 2026-03-05 makes both the 6th's midnight and is refused.
    if (options.Query.Since && options.Query.Until && *options.Query.Since >= *options.Query.Until)
        return Usage("--since is after --until");
    if (options.File.empty())
        options.File = ProgramFiles().HistoryFile;

    std::vector<THistoryRow> rows;
    try {
        // Opened read-only. A failure to open or query surfaces as EHistoryError and exits 1;
        // other exceptions are not caught here.
        THistoryStore store(options.File, THistoryStore::TMode::ReadOnly);
        rows = store.Query(options.Query);
    } catch (const EHistoryError& e) {
        std::cerr << Program << ": " << PrintableText(e.Message()) << "\n";
        return 1;
    }
    // Only the table reports no history on stderr. JSON and CSV still print their empty form ([]
    // or the header) and then exit 1 below.
    if (rows.empty() && options.Format == TFormat::Table) {
        std::cerr << Program << ": no history" << (options.Query.Range || options.Query.Since || options.Query.Until
                                                       ? " in the chosen ranges and dates"
                                                       : "")
                  << "\n";
        return 1;
    }
    switch (options.Format) {
    case TFormat::Table:
        PrintTable(rows, options.Query.By);
        break;
    case TFormat::Json:
        PrintJson(rows);
        break;
    case TFormat::Csv:
        PrintCsv(rows);
        break;
    }
    std::cout.flush();
    return rows.empty() ? 1 : 0;
}
