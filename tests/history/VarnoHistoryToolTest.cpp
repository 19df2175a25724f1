// SPDX-License-Identifier: GPL-3.0-or-later
// varno-history as a separate process on a real history file, which a
// writer holds open meanwhile (its last amounts only in the WAL).

#include "history/HistoryStore.h"
#include "tests/history/HistoryFixture.h"
#include "tests/ranges/RunProcess.h"

#include <filesystem>
#include <sqlite3.h>

namespace {

class VarnoHistoryToolTest : public HistoryFixture {
protected:
    void SetUp() override
    {
        HistoryFixture::SetUp();
        // The writer stays open for the whole test. Two Web amounts fall in the 10:00 and 11:00
        // hours of 5 March, a day total of 107, and one falls on 6 March. The Mail name holds a
        // comma and quotes to exercise escaping.
        Writer = std::make_unique<THistoryStore>(File(), THistoryStore::TMode::ReadWrite);
        Writer->Record({{1, "Web", Utc(2026, 3, 5, 10, 15), 100},
                        {1, "Web", Utc(2026, 3, 5, 11, 0), 7},
                        {1, "Web", Utc(2026, 3, 6, 0, 0), 1000},
                        {2, "Mail, \"inbox\"", Utc(2026, 4, 1, 9), 5}});
    }
    void TearDown() override
    {
        // The writer is closed before the fixture's own teardown runs.
        Writer.reset();
        HistoryFixture::TearDown();
    }
    // A program that hangs is ended after 30 s (exit status 124).
    ProcessResult Run(std::vector<std::string> args, const std::string& exe = VARNO_HISTORY_EXE)
    {
        // The timeout program is put in front, so it is the one that starts the tool with the
        // remaining arguments.
        args.insert(args.begin(), {"timeout", "30", exe});
        return RunProcess(args);
    }
    std::unique_ptr<THistoryStore> Writer;
};

// The month bucket adds 100 + 7 + 1000 = 1107. --until 2026-03-05 keeps that whole day, so both
// hour rows appear, and --since 2026-03-06 --until 2026-03-31 drops Mail's 1 April row. JSON
// starts carry the zone offset, and CSV rows end in CRLF.
TEST_F(VarnoHistoryToolTest, PrintsTheChosenBucketsAndFormats)
{
    const std::string file = File();
    struct Case {
        std::vector<std::string> Args;
        std::string Out;
    };
    const Case cases[] = {
        {{"--json"},
         "[\n"
         " {\"name\":\"Web\",\"number\":1,\"start\":\"2026-03-05T00:00:00+00:00\",\"bytes\":107},\n"
         " {\"name\":\"Web\",\"number\":1,\"start\":\"2026-03-06T00:00:00+00:00\",\"bytes\":1000},\n"
         " {\"name\":\"Mail, \\\"inbox\\\"\",\"number\":2,\"start\":\"2026-04-01T00:00:00+00:00\",\"bytes\":5}\n"
         "]\n"},
        {{"--by", "month", "--csv"},
         "number,name,start,bytes\r\n"
         "1,Web,2026-03-01T00:00:00+00:00,1107\r\n"
         "2,\"Mail, \"\"inbox\"\"\",2026-04-01T00:00:00+00:00,5\r\n"},
        {{"--by", "hour", "--until", "2026-03-05"},
         "Range  Name  Start             Bytes\n"
         "    1  Web   2026-03-05 10:00    100\n"
         "    1  Web   2026-03-05 11:00      7\n"},
        {{"--range", "Web", "--since", "2026-03-06", "--json"},
         "[\n {\"name\":\"Web\",\"number\":1,\"start\":\"2026-03-06T00:00:00+00:00\",\"bytes\":1000}\n]\n"},
        {{"--since", "2026-03-06", "--until", "2026-03-31", "--csv"},
         "number,name,start,bytes\r\n1,Web,2026-03-06T00:00:00+00:00,1000\r\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.Args;
        // --file goes after each case's own arguments.
        args.insert(args.end(), {"--file", file});
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.ExitStatus, 0) << c.Args[0] << ": " << r.Err;
        EXPECT_EQ(r.Out, c.Out) << c.Args[0];
    }
    // Days are local: two hours east, 2026-03-05 22:00 UTC is the 6th.
    setenv("TZ", "UTC-2", 1);
    // TZ set with setenv is inherited by the child tool. At two hours east, 22:30 UTC on 5 March
    // is 00:30 on 6 March, so that day holds 1000 + 1 = 1001 and its start shows +02:00.
    Writer->Record({{1, "Web", Utc(2026, 3, 5, 22, 30), 1}});
    const ProcessResult r = Run({"--json", "--range", "Web", "--since", "2026-03-06", "--file", file});
    EXPECT_EQ(r.Out, "[\n {\"name\":\"Web\",\"number\":1,\"start\":\"2026-03-06T00:00:00+02:00\",\"bytes\":1001}\n]\n");
}

// Usage errors end with status 2, and a missing, foreign or empty history ends with status 1. The
// "Nobody" case accepts any message, since an empty text is found in every string.
TEST_F(VarnoHistoryToolTest, ExitStatusTellsUsageErrorsAndMissingHistory)
{
    const std::string file = File();
    // foreign.db is plain text, not a database.
    std::ofstream(File("foreign.db")) << "[Range 1]\n";
    // Our application id and version, and a view that never ends where the
    // buckets should be.
    THistoryStore(File("hostile.db"), THistoryStore::TMode::ReadWrite).Record({{1, "Web", Utc(2026, 3, 5), 1}});
    // The file written by a real store is altered afterwards: its buckets table is dropped and
    // replaced by a view over an endless recursive count. The tool must name that view in its
    // error. A hang would end at 30 s with status 124 and so fail the status check.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File("hostile.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = DELETE; DROP TABLE buckets;"
                           " CREATE VIEW buckets(layer, series, start, bytes) AS"
                           " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT 0, 1, i, 1 FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string ErrHas;
    };
    const Case cases[] = {
        {{"--by", "week", "--file", file}, 2, "hour, day or month"},
        {{"--since", "2026-02-30", "--file", file}, 2, "YYYY-MM-DD"},
        {{"--until", "5 March", "--file", file}, 2, "YYYY-MM-DD"},
        {{"--since", "2026-03-07", "--until", "2026-03-06", "--file", file}, 2, "after"},
        {{"--json", "--csv", "--file", file}, 2, "exclude"},
        {{"--range"}, 2, "needs a value"},
        {{"--bogus"}, 2, "unknown argument"},
        {{"--since", "2027-01-01", "--file", file}, 1, "no history"},
        {{"--range", "Nobody", "--json", "--file", file}, 1, ""},
        {{"--file", File("missing.db")}, 1, "missing.db"},
        {{"--file", File("foreign.db")}, 1, "not a Varno history file"},
        {{"--file", File("hostile.db")}, 1, File("hostile.db") + " is not a Varno history file: its view \"buckets\""},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Run(c.Args);
        EXPECT_EQ(r.ExitStatus, c.Status) << c.Args[0] << " " << c.Args[1] << ": " << r.Err;
        EXPECT_NE(r.Err.find(c.ErrHas), std::string::npos) << r.Err;
    }
    // No failing run creates the missing file or alters the foreign one.
    EXPECT_FALSE(std::filesystem::exists(File("missing.db")));
    EXPECT_EQ(Contents(File("foreign.db")), "[Range 1]\n");
}

// Names are texts from the ranges file: in CSV a name that begins like a
// formula stays text and control characters cannot reach the terminal or
// split a row; the numbers, a negative one too, stay numbers.
TEST_F(VarnoHistoryToolTest, CsvKeepsNamesTextAndNumbersNumbers)
{
    const std::string file = File("names.db");
    // Row 4's name holds ESC, CR and LF, and each shows as '?' in the expected output. Names that
    // begin with =, - or @ gain a leading apostrophe. A name with a comma or quotes is wrapped in
    // quotes, with its inner quotes doubled, while bytes of -5 stay a bare number.
    THistoryStore(file, THistoryStore::TMode::ReadWrite)
        .Record({{1, "=HYPERLINK(\"http://x\",\"y\")", Utc(2026, 3, 5), 10},
                 {2, "-5", Utc(2026, 3, 5), -5},
                 {3, "@cmd", Utc(2026, 3, 5), 7},
                 {4, "red\x1b[31m\r\nfake,row", Utc(2026, 3, 5), 8}});
    const ProcessResult r = Run({"--csv", "--file", file});
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(r.Out, "number,name,start,bytes\r\n"
                     "1,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",2026-03-05T00:00:00+00:00,10\r\n"
                     "2,'-5,2026-03-05T00:00:00+00:00,-5\r\n"
                     "3,'@cmd,2026-03-05T00:00:00+00:00,7\r\n"
                     "4,\"red?[31m??fake,row\",2026-03-05T00:00:00+00:00,8\r\n");
}

// Without --file the program reads the history beside itself, where the tray
// beside it writes.
TEST_F(VarnoHistoryToolTest, FindsTheHistoryBesideItself)
{
    // The tool is copied into a folder of its own with VarnoHistory.db beside it, and the copy is
    // run without --file.
    const std::string place = Folder + "/bin";
    std::filesystem::create_directories(place);
    std::filesystem::copy_file(VARNO_HISTORY_EXE, place + "/varno-history");
    THistoryStore(place + "/VarnoHistory.db", THistoryStore::TMode::ReadWrite)
        .Record({{4, "Dns", Utc(2026, 6, 1, 12), 42}});
    const ProcessResult r = Run({"--csv"}, place + "/varno-history");
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(r.Out, "number,name,start,bytes\r\n4,Dns,2026-06-01T00:00:00+00:00,42\r\n");
}

} // namespace
