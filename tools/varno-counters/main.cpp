// SPDX-License-Identifier: GPL-3.0-or-later
// varno-counters: prints the tray program's per-range counters from the
// shared block, for people (plain table, --watch) and scripts (--json).
//
// Exit status: 0 done, 1 no block to read, 2 bad command line, 3 the lock
// could not be had (another program holds it, or its file cannot be used).

#include "sharedmap/SharedMemoryMap.h"
#include "platform/ByteText.h"
#include "platform/Printable.h"
#include "platform/SysUtils.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TMap = TVarnoTraySharedMemoryMap;
using TBlock = std::array<uint8_t, TMap::DefaultMapSize>;

// These values are the exit statuses the usage text lists; ExitOk is also what --help returns,
// before any block is opened.
enum ExitStatus { ExitOk = 0, ExitNoBlock = 1, ExitUsage = 2, ExitNoLock = 3 };

struct TOptions {
    std::string MapName = "VarnoTray";
    bool Json = false;
    bool Watch = false;
    // Read only with --watch; without it main prints one frame whatever this holds.
    int Count = 0;  // frames in --watch; 0: until stopped
    int IntervalMs = 1000;
    int LockTimeoutMs = TMap::DefaultLockTimeout;
};

void PrintUsage(FILE* out)
{
    std::fputs(
        "Usage: varno-counters [--json] [--watch] [--map NAME]\n"
        "Prints the change count and the counters of every named range of the\n"
        "Varno Tray shared counters block.\n"
        "\n"
        "  --json             one JSON object (with --watch: one per line)\n"
        "  --watch            redraw every second, with the last period as a rate\n"
        "  --map NAME         read the block NAME instead of \"VarnoTray\"\n"
        "  --count N          with --watch: stop after N redraws\n"
        "  --interval MS      with --watch: milliseconds between redraws (1000)\n"
        "  --lock-timeout MS  wait of each of the 11 lock attempts (1000)\n"
        "\n"
        "Exit status: 0 done, 1 no block, 2 usage, 3 lock not obtained.\n",
        out);
}

// Writes value only on success. The digit check runs first, so "-5", "+5" and " 5" fail even where
// TryStrToInt might take them; a value under minimum fails too, e.g. "0" for --interval.
bool ParseNumber(const char* text, int minimum, int& value)
{
    int v = 0;
    // Plain decimal only: "$10" or "0x10" on a command line is a typo.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    if (!TryStrToInt(text, v) || v < minimum)
        return false;
    value = v;
    return true;
}

// Returns -1 when the options are fine, else the exit status.
int ParseOptions(int argc, char** argv, TOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i past the value, so the value is not read again as an option.
        auto needValue = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "varno-counters: %s needs %s\n", argv[i], what);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--json") {
            options.Json = true;
        } else if (arg == "--watch") {
            options.Watch = true;
        } else if (arg == "-h" || arg == "--help") {
            PrintUsage(stdout);
            return ExitOk;
        } else if (arg == "--map") {
            const char* v = needValue("a map name");
            if (!v)
                return ExitUsage;
            options.MapName = v;
            if (options.MapName.empty()) {
                std::fprintf(stderr, "varno-counters: the map name is empty\n");
                return ExitUsage;
            }
        } else if (arg == "--count" || arg == "--interval" || arg == "--lock-timeout") {
            const char* v = needValue("a number");
            if (!v)
                return ExitUsage;
            // Binds to the field the option names, so one parse and one message serve all three;
            // --interval needs at least 1 so that --watch never redraws without a pause, while 0
            // keeps its meaning for --count.
            int& target = arg == "--count"      ? options.Count
                          : arg == "--interval" ? options.IntervalMs
                                                : options.LockTimeoutMs;
            if (!ParseNumber(v, arg == "--interval" ? 1 : 0, target)) {
                std::fprintf(stderr, "varno-counters: %s: '%s' is not a valid number\n",
                             std::string(arg).c_str(), v);
                return ExitUsage;
            }
        } else {
            std::fprintf(stderr, "varno-counters: unknown option '%s'\n", argv[i]);
            PrintUsage(stderr);
            return ExitUsage;
        }
    }
    // Every ExitStatus is 0 or more, so -1 lets main tell "go on" apart from a status to return.
    return -1;
}

// A name as a column of the table. Names come from a user's ranges file:
// they must not be able to send control sequences to the terminal.
std::string NameColumn(std::string_view name)
{
    size_t width = 0;
    std::string text = PrintableText(name, TLineBreaks::Mask, &width);
    return text + std::string(width < size_t(TMap::NameSize) ? size_t(TMap::NameSize) - width : 0, ' ');
}

struct TRow {
    int Number;
    TRangeRecord Record;
};

// Slots with an empty name are skipped, but Number stays the slot's index plus one, so numbers
// keep the block's order with gaps: if only slots 0 and 2 are named, the rows are 1 and 3.
std::vector<TRow> NamedRecords(const TBlock& block)
{
    std::vector<TRow> rows;
    for (int index = 0; index < TMap::RecordCount; ++index) {
        TRangeRecord record = TMap::DecodeRecord(block, index);
        if (!record.Name.empty())
            rows.push_back({index + 1, std::move(record)});
    }
    return rows;
}

void PrintPlain(const TBlock& block)
{
    // The change count is one byte of the block, so it wraps from 255 to 0.
    std::printf("Change count: %u\n", unsigned(block[TMap::ChangeCountOffset]));
    std::printf("%3s  %-32s  %20s  %20s  %20s\n", "No", "Name", "Period amount",
                "Last period amount", "Total amount");
    for (const TRow& row : NamedRecords(block)) {
        std::printf("%3d  %s  %20" PRId64 "  %20" PRId64 "  %20" PRId64 "\n", row.Number,
                    NameColumn(row.Record.Name).c_str(), row.Record.PeriodAmount,
                    row.Record.LastPeriodAmount, row.Record.TotalAmount);
    }
}

void PrintWatchFrame(const TBlock& block, const TOptions& options)
{
    // Clears the screen and homes the cursor only on a terminal; into a file or pipe the frames
    // follow one another, split by the blank line at the end.
    if (isatty(STDOUT_FILENO))
        std::fputs("\033[H\033[2J", stdout);
    std::printf("%s  change count %u  (every %g s; Ctrl+C stops)\n", PrintableText(options.MapName).c_str(),
                unsigned(block[TMap::ChangeCountOffset]), options.IntervalMs / 1000.0);
    std::printf("%3s  %-32s  %14s  %12s  %20s\n", "No", "Name", "Rate", "Total", "Total bytes");
    for (const TRow& row : NamedRecords(block)) {
        // A period is one tick of the tray's one-second history timer.
        std::printf("%3d  %s  %14s  %12s  %20" PRId64 "\n", row.Number,
                    NameColumn(row.Record.Name).c_str(),
                    (ByteText(double(row.Record.LastPeriodAmount)) + "/s").c_str(),
                    ByteText(double(row.Record.TotalAmount)).c_str(), row.Record.TotalAmount);
    }
    if (!isatty(STDOUT_FILENO))
        std::fputs("\n", stdout);
}

// Built whole and written with one fputs, so each frame is exactly one line for --watch readers;
// names go through JsonString, since they come from a user's file.
void PrintJson(const TBlock& block, const TOptions& options)
{
    std::string out = "{\"map\":" + JsonString(options.MapName) +
                      ",\"change_count\":" + std::to_string(block[TMap::ChangeCountOffset]) +
                      ",\"records\":[";
    bool first = true;
    for (const TRow& row : NamedRecords(block)) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"number\":" + std::to_string(row.Number) + ",\"name\":" + JsonString(row.Record.Name) +
               ",\"period_amount\":" + std::to_string(row.Record.PeriodAmount) +
               ",\"last_period_amount\":" + std::to_string(row.Record.LastPeriodAmount) +
               ",\"total_amount\":" + std::to_string(row.Record.TotalAmount) + "}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

} // namespace

int main(int argc, char** argv)
{
    TOptions options;
    if (const int status = ParseOptions(argc, argv, options); status >= 0)
        return status;

    // A missing block and a block that cannot be opened both end with ExitNoBlock; only the
    // message differs.
    TMap map(options.MapName);
    try {
        map.SetLockTimeout(options.LockTimeoutMs);
        if (!map.OpenExisting()) {
            std::fprintf(stderr, "varno-counters: %s\n", PrintableText(TMap::NoBlockText(options.MapName)).c_str());
            return ExitNoBlock;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "varno-counters: %s: %s\n", PrintableText(map.MapPath()).c_str(),
                     PrintableText(e.Message()).c_str());
        return ExitNoBlock;
    }

    for (int frame = 1;; ++frame) {
        // Zeroed for every frame, so a frame never shows bytes left over from the one before.
        TBlock block{};
        // Refused means the lock file itself could not be used; any other failure is taken as the
        // lock being held elsewhere.
        if (!LockWithRetry(map)) {
            if (map.LastLockFailure() == TLockFailure::Refused) {
                std::fprintf(stderr, "varno-counters: cannot use the lock file %s: %s\n",
                             PrintableText(map.LockPath()).c_str(), PrintableText(map.LockFailureReason()).c_str());
                return ExitNoLock;
            }
            std::fprintf(stderr, "varno-counters: cannot take the lock %s: another program holds it\n",
                         PrintableText(map.LockPath()).c_str());
            return ExitNoLock;
        }
        // Copy under the lock and let go at once; formatting needs no lock.
        std::memcpy(block.data(), map.Memory(), block.size());
        map.Unlock();

        if (options.Json)
            PrintJson(block, options);
        else if (options.Watch)
            PrintWatchFrame(block, options);
        else
            PrintPlain(block);
        std::fflush(stdout);

        // Without --watch one frame is printed; with --count N the loop stops after frame N, and
        // with 0 it runs until a signal ends the program.
        if (!options.Watch || (options.Count > 0 && frame >= options.Count))
            break;
        // The sleep follows the printing, so a period between frames is the interval plus the copy
        // and print time, and no sleep follows the last frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(options.IntervalMs));
    }
    return ExitOk;
}
