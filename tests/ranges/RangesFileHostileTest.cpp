// SPDX-License-Identifier: GPL-3.0-or-later
// Ranges files no one should write, loaded by the library and by
// varno-ranges: thousands of sections, values of megabytes, binary bytes,
// things that are not files, more ranges than the tray counts.

#include "RunProcess.h"

#include "platform/SysUtils.h"
#include "ranges/RangesFile.h"
#include "tests/support/Restricted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The path of the tool binary, taken from a macro that must be defined when the tests are built.
const std::string Tool = VARNO_RANGES_EXE;

// Binary mode keeps CR and NUL bytes as they are. The temporary stream is flushed and closed at
// the end of the statement.
void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// One complete range section. Every list is *ANY* except Dest Ports, which some cases set to text
// that is not a number.
std::string Section(int number, const std::string& name, const std::string& ports = "*ANY*")
{
    return "[Range " + std::to_string(number) + "]\nDisplay Name=" + name +
           "\nSource IPs=*ANY*\nDest IPs=*ANY*\nSource Ports=*ANY*\nDest Ports=" + ports + "\n";
}

// Builds sections first..last inclusive, each named "R" followed by its number. If first > last,
// the text is empty.
std::string Sections(int first, int last)
{
    std::string text;
    for (int n = first; n <= last; ++n)
        text += Section(n, "R" + std::to_string(n));
    return text;
}

class RangesHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and a counter together give each test its own directory, and remove_all
        // clears anything left from an earlier run.
        static int serial = 0;
        dir_ = fs::temp_directory_path()
               / ("varno-ranges-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Nothing is created at this path yet; each case's Prepare decides whether it becomes a
        // file, folder, FIFO, symlink, or nothing at all.
        path_ = (dir_ / "ranges.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The address the keywords stand for.
    const std::string local_ = "192.168.1.20";
    fs::path dir_;
    std::string path_;
};

// ---------------------------------------------------------------------------
// The library, as the tray's Start and the tools use it.

struct TLoadCase {
    const char* Name;
    std::function<void(const std::string& path)> Prepare;
    // -1 loads every range, as ThousandsOfRanges shows with 5000. 71 stops at the tray's count.
    int MaxCount;
    int WantCount;                  // rules handed over
    const char* WantError;          // the start of the raised message, after the file name
    std::function<void(const std::vector<std::unique_ptr<TAllowRange>>&)> Check;
};

void PrintTo(const TLoadCase& c, std::ostream* os) { *os << c.Name; }

class RangesHostileLoad : public RangesHostile, public ::testing::WithParamInterface<TLoadCase> {};

TEST_P(RangesHostileLoad, LoadsWhatTheRulesSayOrRaises)
{
    const TLoadCase& c = GetParam();
    c.Prepare(path_);
    std::vector<std::unique_ptr<TAllowRange>> rules;
    const auto started = std::chrono::steady_clock::now();
    try {
        const int count = LoadRangesFile(
            path_, local_, [&](int number, const TRangeTexts&, std::unique_ptr<TAllowRange> rule) {
                // Ranges must be handed over in order 1, 2, 3 with no gaps, so each number must
                // equal the count received so far plus one.
                EXPECT_EQ(number, int(rules.size()) + 1);
                rules.push_back(std::move(rule));
            },
            c.MaxCount);
        EXPECT_EQ(c.WantError, nullptr) << "no error";
        EXPECT_EQ(count, c.WantCount);
    } catch (const Exception& e) {
        ASSERT_NE(c.WantError, nullptr) << e.Message();
        // The error text is always "Cannot read", then the path, then the reason.
        EXPECT_EQ(e.Message(), "Cannot read " + path_ + ": " + c.WantError);
    }
    // This is checked on both paths, so when the load raises, WantCount is the number of rules
    // handed over before the error.
    EXPECT_EQ(int(rules.size()), c.WantCount);
    if (c.Check)
        c.Check(rules);
    // One pass over the file: thousands of sections take a moment, not minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

const TLoadCase LoadCases[] = {
    {"ThousandsOfRanges", [](const std::string& p) { WriteAll(p, Sections(1, 5000)); }, -1, 5000, nullptr,
     [](const auto& rules) { EXPECT_EQ(rules.back()->DisplayName, "R5000"); }},
    {"ThousandsOfRangesTrayLimit", [](const std::string& p) { WriteAll(p, Sections(1, 5000)); }, 71, 71, nullptr,
     nullptr},
    // Range 72 would raise, but the tray never reads it.
    {"BrokenRangeBeyondTheLimit",
     [](const std::string& p) { WriteAll(p, Sections(1, 71) + Section(72, "Broken", "x")); }, 71, 71, nullptr,
     nullptr},
    {"ThousandsOfOtherSections",
     [](const std::string& p) {
         // 20000 sections that are not ranges come before the single range and must be passed
         // over.
         std::string text;
         for (int i = 0; i < 20000; ++i)
             text += "[Other " + std::to_string(i) + "]\nDisplay Name=x\nk" + std::to_string(i) + "=v\n";
         WriteAll(p, text + Section(1, "Last"));
     },
     -1, 1, nullptr, [](const auto& rules) { EXPECT_EQ(rules[0]->DisplayName, "Last"); }},
    // Only the first section of a name counts.
    {"RepeatedSection",
     [](const std::string& p) { WriteAll(p, Section(1, "First") + Section(1, "Second") + Section(2, "Two")); }, -1, 2,
     nullptr, [](const auto& rules) { EXPECT_EQ(rules[0]->DisplayName, "First"); }},
    // Values are read up to 2047 characters; the lists are cut with them.
    {"ValuesOfMegabytes",
     [](const std::string& p) {
         std::string ips;
         while (ips.size() < (4u << 20))
             ips += "10.0.0.1,";
         WriteAll(p, "[Range 1]\nDisplay Name=" + std::string(4u << 20, 'N') + "\nSource IPs=" + ips +
                         "\nDest IPs=*ANY*\nSource Ports=" + std::string(4u << 20, ' ') +
                         "*ANY*\nDest Ports=*ANY*\n");
     },
     -1, 1, nullptr,
     [](const auto& rules) {
         // The 4 MiB name comes back cut to exactly 2047 characters.
         EXPECT_EQ(rules[0]->DisplayName, std::string(2047, 'N'));
         EXPECT_TRUE(rules[0]->Matches(0x0A000001, 0x01020304, 1, 2));
         EXPECT_FALSE(rules[0]->Matches(0x0A000002, 0x01020304, 1, 2));
     }},
    {"OneLineOfMegabytesWithoutEquals",
     [](const std::string& p) { WriteAll(p, std::string(8u << 20, 'x') + "\n" + Section(1, "After")); }, -1, 1,
     nullptr, nullptr},
    {"NulBytesInNamesAndLists",
     [](const std::string& p) {
         // The s suffix makes a std::string that keeps the embedded NUL bytes. A plain literal
         // would end at the first NUL.
         WriteAll(p, "[Range 1]\0\nDisplay Name=We\0b\nSource IPs=*ANY*\0\nDest IPs=\0*ANY*\n"
                     "Source Ports=*ANY*\nDest Ports=80\0\n"s);
     },
     -1, 1, nullptr,
     [](const auto& rules) {
         // The NUL stays inside the name, so the name is four bytes long.
         EXPECT_EQ(rules[0]->DisplayName, std::string("We\0b", 4));
         EXPECT_TRUE(rules[0]->Matches(1, 2, 3, 80));
     }},
    {"InvalidUtf8Name",
     [](const std::string& p) { WriteAll(p, Section(1, "\xff\xfe\xc3(")); }, -1, 1, nullptr,
     [](const auto& rules) { EXPECT_EQ(rules[0]->DisplayName, "\xff\xfe\xc3("); }},
    // A lone CR does not end a line: the file is one line, "[Range 1]" with
    // no keys, so it holds no ranges.
    {"CarriageReturnLineEnds",
     [](const std::string& p) {
         // Every '\n' becomes '\r', so the file contains no '\n' at all.
         std::string text = Sections(1, 3);
         std::replace(text.begin(), text.end(), '\n', '\r');
         WriteAll(p, text);
     },
     -1, 0, nullptr, nullptr},
    {"Folder", [](const std::string& p) { fs::create_directory(p); }, -1, 0, "not a regular file", nullptr},
    {"FifoWithoutWriter", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, -1, 0,
     "not a regular file", nullptr},
    {"Device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, -1, 0, "not a regular file",
     nullptr},
    {"Missing", [](const std::string&) {}, -1, 0, nullptr, nullptr},
    {"SparseGigabyte",
     [](const std::string& p) {
         WriteAll(p, Sections(1, 2));
         // Extends the file to 1 GiB without writing data. The load must refuse it by size (the
         // limit is 256 MiB) instead of reading it.
         fs::resize_file(p, std::uintmax_t(1) << 30);
     },
     -1, 0, "larger than 268435456 bytes", nullptr},
};

// Each case's Name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Files, RangesHostileLoad, ::testing::ValuesIn(LoadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RangesHostile, UnreadableFileRaises)
{
    WriteAll(path_, Sections(1, 2));
    // Only the owner can read the file. The child runs with AsNobody set, so opening the file
    // fails with "Permission denied".
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    const std::string path = path_;
    const TChildResult child = RunInChild(
        [&path] {
            try {
                // No local address and no callback are given, because the load is expected to
                // raise before any range is handed over.
                LoadRangesFile(path, "", nullptr);
            } catch (const Exception& e) {
                return e.Message() == "Cannot read " + path + ": Permission denied" ? 0 : 2;
            }
            return 1;
        },
        {.AsNobody = true});
    // The child reports 0 for the expected message, 1 when no error was raised, and 2 when a
    // different message was raised.
    EXPECT_EQ(child.Status, 0) << "1: no error, 2: another message";
}

// ---------------------------------------------------------------------------
// varno-ranges on the same kinds of file.

struct TToolCase {
    const char* Name;
    std::function<void(const std::string& path)> Prepare;
    int WantStatus;
    std::function<void(const ProcessResult&, const std::string& path)> Check;
};

void PrintTo(const TToolCase& c, std::ostream* os) { *os << c.Name; }

class RangesHostileTool : public RangesHostile, public ::testing::WithParamInterface<TToolCase> {};

TEST_P(RangesHostileTool, ExitsWithAClearMessage)
{
    const TToolCase& c = GetParam();
    c.Prepare(path_);
    // The tool gets the same local address as the library cases.
    const ProcessResult r = RunProcess({Tool, path_, "--local-ip", "192.168.1.20"});
    EXPECT_EQ(r.ExitStatus, c.WantStatus) << r.Err;
    c.Check(r, path_);
}

// Searching again from at + 1 counts overlapping matches too. "Range " cannot overlap itself.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const TToolCase ToolCases[] = {
    {"Folder", [](const std::string& p) { fs::create_directory(p); }, 2,
     [](const ProcessResult& r, const std::string& p) {
         // Exit status 2 with the library's message, prefixed by the tool name, and nothing on
         // standard output.
         EXPECT_EQ(r.Err, "varno-ranges: Cannot read " + p + ": not a regular file\n");
         EXPECT_EQ(r.Out, "");
     }},
    {"FifoWithoutWriter", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 2,
     [](const ProcessResult& r, const std::string& p) {
         EXPECT_EQ(r.Err, "varno-ranges: Cannot read " + p + ": not a regular file\n");
     }},
    // The tray loads 71; the tool shows those and says the rest are ignored.
    {"MoreThan71Ranges", [](const std::string& p) { WriteAll(p, Sections(1, 100)); }, 0,
     [](const ProcessResult& r, const std::string&) {
         // Each listed range prints a line containing "Range ", and the warning goes to standard
         // error. So 71 here means the listing stops at range 71.
         EXPECT_EQ(CountOf(r.Out, "Range "), 71u);
         EXPECT_NE(r.Out.find("Range 71: R71\n"), std::string::npos);
         EXPECT_EQ(r.Err, "varno-ranges: warning: more than 71 ranges: the tray counts ranges 1 to 71 and ignores "
                          "the rest\n");
     }},
    {"Exactly71Ranges", [](const std::string& p) { WriteAll(p, Sections(1, 71)); }, 0,
     [](const ProcessResult& r, const std::string&) {
         EXPECT_EQ(CountOf(r.Out, "Range "), 71u);
         EXPECT_EQ(r.Err, "");
     }},
    {"ThousandsOfRanges", [](const std::string& p) { WriteAll(p, Sections(1, 5000)); }, 0,
     [](const ProcessResult& r, const std::string&) { EXPECT_EQ(CountOf(r.Out, "Range "), 71u); }},
    // Control characters in the file cannot drive the terminal.
    {"ControlCharacters",
     [](const std::string& p) {
         // The first name contains ESC, BEL, DEL and 0x01 bytes. The second section's Dest Ports
         // is not a number, which makes the tool exit with status 1.
         WriteAll(p, Section(1, "a\x1b[2Jb\x1b]0;t\x07" "c") + Section(2, "\x7f\x01z", "x\x1b[1m"));
     },
     1,
     [](const ProcessResult& r, const std::string&) {
         // Every byte on either stream must be a newline or a printable character other than DEL.
         for (const std::string* text : {&r.Out, &r.Err})
             for (const char c : *text)
                 EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 32 && c != 127)) << int(c);
         // Each control byte is shown as '?', and the rest of the text is kept.
         EXPECT_NE(r.Out.find("Range 1: a?[2Jb?]0;t?c\n"), std::string::npos) << r.Out;
         EXPECT_NE(r.Err.find("Range 2 \"??z\": 'x?[1m' is not a valid integer value"), std::string::npos) << r.Err;
     }},
    {"ValuesOfMegabytes",
     [](const std::string& p) {
         WriteAll(p, "[Range 1]\nDisplay Name=" + std::string(8u << 20, 'N') +
                         "\nSource IPs=*ANY*\nDest IPs=*ANY*\nSource Ports=*ANY*\nDest Ports=*ANY*\n");
     },
     0,
     [](const ProcessResult& r, const std::string&) {
         // The tool shows the 8 MiB name cut to 2047 characters, the same as the library does.
         EXPECT_NE(r.Out.find("Range 1: " + std::string(2047, 'N') + "\n"), std::string::npos);
     }},
};

INSTANTIATE_TEST_SUITE_P(Files, RangesHostileTool, ::testing::ValuesIn(ToolCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
