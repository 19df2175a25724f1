// SPDX-License-Identifier: GPL-3.0-or-later
// What a tool or the tray's error report shows of a text from a file, the
// shared block or an error.

#include "platform/Printable.h"

#include "platform/Application.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct TPrintableCase {
    const char* Name;
    std::string Text;
    std::string Shown;
    std::size_t Width;
    std::string Json;
};

const TPrintableCase PrintableCases[] = {
    {"PlainAscii", "Web out", "Web out", 7, "\"Web out\""},
    {"UnicodeStays", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 8,
     "\"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"EscapeSequence", "a\x1b[31mb", "a?[31mb", 7, "\"a\\u001b[31mb\""},
    {"NulInside", "80\0" "90"s, "80?90", 5, "\"80\\u000090\""},
    {"TabNewlineCarriageReturn", "a\tb\nc\rd", "a?b?c?d", 7, "\"a\\u0009b\\u000ac\\u000dd\""},
    {"Delete", "x\x7fy", "x?y", 3, "\"x\\u007fy\""},
    {"C1Csi", "a\xc2\x9b" "31mb", "a?31mb", 6, "\"a\\u009b31mb\""},
    {"C1FirstAndLast", "\xc2\x80-\xc2\x9f", "?-?", 3, "\"\\u0080-\\u009f\""},
    {"NoBreakSpaceIsNoControl", "a\xc2\xa0" "b", "a\xc2\xa0" "b", 3, "\"a\xc2\xa0" "b\""},
    {"RawC1ByteIsNotUtf8", "a\x9b" "b", "a?b", 3, "\"a\\ufffdb\""},
    {"StrayLatin1", "Caf\xe9", "Caf?", 4, "\"Caf\\ufffd\""},
    {"CutShortAtTheEnd", "ab\xe2\x82", "ab??", 4, "\"ab\\ufffd\\ufffd\""},
    {"OverlongSlash", "\xc0\xaf", "??", 2, "\"\\ufffd\\ufffd\""},
    {"Surrogate", "\xed\xa0\x80", "???", 3, "\"\\ufffd\\ufffd\\ufffd\""},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "????", 4, "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"QuotesAndBackslash", "say \"a\\b\"", "say \"a\\b\"", 9, "\"say \\\"a\\\\b\\\"\""},
    {"Empty", "", "", 0, "\"\""},
};

void PrintTo(const TPrintableCase& c, std::ostream* os) { *os << c.Name; }

class PrintableTextTest : public ::testing::TestWithParam<TPrintableCase> {};

TEST_P(PrintableTextTest, MasksControlsAndStrayBytesOnly)
{
    const TPrintableCase& c = GetParam();
    std::size_t width = 99;
    EXPECT_EQ(PrintableText(c.Text, TLineBreaks::Mask, &width), c.Shown);
    EXPECT_EQ(width, c.Width);
    EXPECT_EQ(JsonString(c.Text), c.Json);
}

INSTANTIATE_TEST_SUITE_P(Texts, PrintableTextTest, ::testing::ValuesIn(PrintableCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TSpreadsheetCase {
    const char* Name;
    std::string Text;
    std::string Cell; // in a tab-separated copy
    std::string Csv;
};

const TSpreadsheetCase SpreadsheetCases[] = {
    {"Plain", "Web out", "Web out", "Web out"},
    {"Formula", "=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")",
     "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
    {"Plus", "+1+1", "'+1+1", "'+1+1"},
    {"Minus", "-2+3", "'-2+3", "'-2+3"},
    {"At", "@SUM(A1:A9)", "'@SUM(A1:A9)", "'@SUM(A1:A9)"},
    {"FormulaSignsInside", "Web=80 +1 -2 @x", "Web=80 +1 -2 @x", "Web=80 +1 -2 @x"},
    // A tab or line break before a formula is masked first: it cannot
    // hide the formula, or start a new cell or row.
    {"TabThenFormula", "\t=1+1", "?=1+1", "?=1+1"},
    {"LineBreakInside", "a\r\n=1", "a?" "?=1", "a?" "?=1"},
    {"EscapeSequence", "a\x1b]0;title\x07" "b", "a?]0;title?b", "a?]0;title?b"},
    {"C1Control", "a\xc2\x9b" "31mb", "a?31mb", "a?31mb"},
    {"NotUtf8", "Caf\xe9", "Caf?", "Caf?"},
    {"CommaAndQuote", "Mail, \"inbox\"", "Mail, \"inbox\"", "\"Mail, \"\"inbox\"\"\""},
    {"UnicodeStays", "Caf\xc3\xa9", "Caf\xc3\xa9", "Caf\xc3\xa9"},
    {"Empty", "", "", ""},
};

void PrintTo(const TSpreadsheetCase& c, std::ostream* os) { *os << c.Name; }

class SpreadsheetTextTest : public ::testing::TestWithParam<TSpreadsheetCase> {};

TEST_P(SpreadsheetTextTest, MasksControlsAndKeepsFormulasText)
{
    const TSpreadsheetCase& c = GetParam();
    EXPECT_EQ(SpreadsheetText(c.Text), c.Cell);
    EXPECT_EQ(CsvField(c.Text), c.Csv);
}

INSTANTIATE_TEST_SUITE_P(Texts, SpreadsheetTextTest, ::testing::ValuesIn(SpreadsheetCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// An error report keeps the line breaks of a message ("Start error" and its
// reason are two lines) but no other control.
TEST(PrintableText, KeepsLineBreaksOnlyWhenAsked)
{
    const std::string text = "Start error\r\nno room\nfor\rit\x1b";
    EXPECT_EQ(PrintableText(text, TLineBreaks::Keep), "Start error\r\nno room\nfor?it?");
    EXPECT_EQ(PrintableText(text), "Start error??no room?for?it?");
}

// Texts as raised or passed to a message box, and as the user sees them.
struct TReportCase {
    std::string Raised;
    std::string Shown;
};

const TReportCase ReportCases[] = {
    {"'80\0" "90' is not a valid integer value"s, "'80?90' is not a valid integer value"},
    {"'8\x1b[2J0' is not a valid integer value", "'8?[2J0' is not a valid integer value"},
    {"'\xc2\x9b" "31m' is not a valid integer value", "'?31m' is not a valid integer value"},
    {"Start error\r\nno room", "Start error\r\nno room"},
    {"Cannot read /tmp/Caf\xc3\xa9.ini: not a regular file",
     "Cannot read /tmp/Caf\xc3\xa9.ini: not a regular file"},
};

// The application's error report: the whole text, line breaks kept, other
// controls and stray bytes masked.
TEST(ErrorReport, ShowsTheWholeTextMasked)
{
    std::vector<std::string> shown;
    Application().SetErrorHandler([&](const std::string&, const std::string& text) { shown.push_back(text); });
    for (const TReportCase& c : ReportCases) {
        Application().HandleExceptions([&] { throw Exception(c.Raised); });
        Application().HandleExceptions([&] { throw std::runtime_error(c.Raised); });
    }
    Application().SetErrorHandler(nullptr);
    ASSERT_EQ(shown.size(), 2 * std::size(ReportCases));
    for (size_t i = 0; i < std::size(ReportCases); ++i) {
        EXPECT_EQ(shown[2 * i], ReportCases[i].Shown);
        // Another library's exception has only what(), which ends at a NUL.
        const std::string cut = ReportCases[i].Raised.c_str();
        EXPECT_EQ(shown[2 * i + 1], PrintableText(cut, TLineBreaks::Keep));
    }
}

// A plain message (a quota notice naming the ranges file, a capture's own
// report) quotes files as errors do, and is masked as they are.
TEST(MessageBox, ShowsTheWholeTextMasked)
{
    std::vector<std::string> shown;
    Application().SetMessageHandler([&](const std::string&, const std::string& text) { shown.push_back(text); });
    for (const TReportCase& c : ReportCases)
        Application().ShowMessage(c.Raised);
    Application().SetMessageHandler(nullptr);
    ASSERT_EQ(shown.size(), std::size(ReportCases));
    for (size_t i = 0; i < std::size(ReportCases); ++i)
        EXPECT_EQ(shown[i], ReportCases[i].Shown);
}

} // namespace
