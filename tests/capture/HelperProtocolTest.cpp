// SPDX-License-Identifier: GPL-3.0-or-later
// The messages between varno-capture and its starter: each one read back as
// it was written, and lines that are not exactly a message refused.

#include "capture/HelperProtocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace HelperProtocol;

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint64_t kMax64 = 0xFFFFFFFFFFFFFFFFull;

struct RoundTripCase {
    const char* name;
    TMessage message;
    std::string line;   // as written, line end included
    std::string parsed; // the text read back (Error, End), where a line end became a space
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, WrittenAsOneLineAndReadBack)
{
    const auto& c = GetParam();
    // Format must give exactly one line end, at the end, so a reader can split the stream on '\n'
    // into messages.
    const std::string line = Format(c.message);
    EXPECT_EQ(line, c.line);
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message, one line";
    // The line end is cut off first, since Parse takes lines without it.
    const auto back = Parse(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << line;
    TMessage expected = c.message;
    // Only Text differs from what was written: each line end in Error and End text comes back as a
    // space. Counters and the answered count must return unchanged.
    expected.Text = c.parsed;
    EXPECT_EQ(*back, expected);
}

// Sets the three 32-bit counters and the 64-bit answered count, which stays 0 for Ready messages.
TMessage Counted(TMessageKind kind, std::uint32_t r, std::uint32_t d, std::uint32_t i, std::uint64_t n = 0)
{
    TMessage m;
    m.Kind = kind;
    m.Counters = {r, d, i};
    m.Answered = n;
    return m;
}

TMessage Texted(TMessageKind kind, std::string text)
{
    TMessage m;
    m.Kind = kind;
    m.Text = std::move(text);
    return m;
}

// In ErrorWithLineEnds, "\r\n" becomes two spaces, so "first\nsecond\r\nthird" reads back as
// "first second  third". ErrorLikeAMessage shows that a message placed after a line end stays
// inside the error text. EndWithSpaces keeps leading and trailing spaces.
INSTANTIATE_TEST_SUITE_P(Protocol, RoundTripTest, testing::ValuesIn(std::vector<RoundTripCase>{
    {"ReadyZero", Counted(TMessageKind::Ready, 0, 0, 0), "ready 0 0 0\n", ""},
    {"ReadyLargest", Counted(TMessageKind::Ready, kMax32, kMax32, kMax32),
     "ready 4294967295 4294967295 4294967295\n", ""},
    {"Stats", Counted(TMessageKind::Stats, 120, 3, 1, 7), "stats 120 3 1 7\n", ""},
    {"StatsLargest", Counted(TMessageKind::Stats, kMax32, 0, kMax32, kMax64),
     "stats 4294967295 0 4294967295 18446744073709551615\n", ""},
    {"Error", Texted(TMessageKind::Error, "Snoop Error: Invalid AdapterName: no capture adapter is named \"x\""),
     "error Snoop Error: Invalid AdapterName: no capture adapter is named \"x\"\n",
     "Snoop Error: Invalid AdapterName: no capture adapter is named \"x\""},
    {"ErrorEmpty", Texted(TMessageKind::Error, ""), "error \n", ""},
    {"ErrorWithLineEnds", Texted(TMessageKind::Error, "first\nsecond\r\nthird"), "error first second  third\n",
     "first second  third"},
    {"ErrorLikeAMessage", Texted(TMessageKind::Error, "x\nready 1 2 3"), "error x ready 1 2 3\n", "x ready 1 2 3"},
    {"End", Texted(TMessageKind::End, "The interface went down"), "end The interface went down\n",
     "The interface went down"},
    {"EndWithSpaces", Texted(TMessageKind::End, "  two  spaces "), "end   two  spaces \n", "  two  spaces "},
}), [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    std::string line; // without its line end
};

class MalformedTest : public testing::TestWithParam<MalformedCase> {};

// Each line must be refused, with nothing parsed from it.
TEST_P(MalformedTest, Refused) { EXPECT_FALSE(Parse(GetParam().line).has_value()) << GetParam().line; }

// Numbers are plain decimal: no sign, hex prefix or leading zero, and no value past 32 bits, or 64
// bits for the answered count. Fields are separated by single spaces only, "error" and "end" need
// the space after them, and any line longer than MaxLineLength is refused.
INSTANTIATE_TEST_SUITE_P(Protocol, MalformedTest, testing::ValuesIn(std::vector<MalformedCase>{
    {"Empty", ""},
    {"UnknownWord", "hello 1 2 3"},
    {"WordInCapitals", "READY 1 2 3"},
    {"ReadyAlone", "ready"},
    {"ReadyTooFew", "ready 1 2"},
    {"ReadyTooMany", "ready 1 2 3 4"},
    {"ReadyNegative", "ready -1 0 0"},
    {"ReadyPlusSign", "ready +1 0 0"},
    {"ReadyNotANumber", "ready 1x 0 0"},
    {"ReadyHexadecimal", "ready 0x10 0 0"},
    {"ReadyLeadingZero", "ready 01 0 0"},
    {"ReadyOver32Bits", "ready 4294967296 0 0"},
    {"ReadyDoubleSpace", "ready 1  2 3"},
    {"ReadyTrailingSpace", "ready 1 2 3 "},
    {"ReadyCarriageReturn", "ready 1 2 3\r"},
    {"ReadyTab", "ready\t1 2 3"},
    {"StatsWithoutAnswered", "stats 1 2 3"},
    {"StatsTooMany", "stats 1 2 3 4 5"},
    {"StatsAnsweredOver64Bits", "stats 1 2 3 18446744073709551616"},
    {"StatsEmptyField", "stats 1 2 3 "},
    {"ErrorWithoutSpace", "error"},
    {"EndWithoutSpace", "end"},
    {"ErrorCarriageReturn", "error text\r"},
    {"TooLong", "error " + std::string(MaxLineLength, 'x')},
}), [](const auto& info) { return std::string(info.param.name); });

// Every option the starter passes, each with its value, the status
// descriptor last.
TEST(Protocol, ArgumentsCarryEveryOption)
{
    TLiveCaptureOptions options;
    options.Adapter = "eth0";
    options.SnapLen = 68;
    options.Promiscuous = false;
    options.ReadTimeOut = 250;
    options.BufferSize = 1048576;
    options.Filter = "udp and port 53";
    // Each option is followed by its value as a separate argument, booleans as "0" or "1", with
    // "--status-fd" and "3" last.
    EXPECT_EQ(Arguments(options), (std::vector<std::string>{
        "--adapter", "eth0", "--snaplen", "68", "--promisc", "0", "--timeout", "250", "--buffer", "1048576",
        "--filter", "udp and port 53", "--status-fd", "3"}));
    options.Promiscuous = true;
    options.Filter.clear();
    const auto arguments = Arguments(options);
    // Positions are fixed: index 5 is the value after "--promisc" and index 11 the value after
    // "--filter". They hold because an empty filter still takes its slot.
    EXPECT_EQ(arguments[5], "1");
    EXPECT_EQ(arguments[11], "") << "an empty filter is passed as an empty value";
}

} // namespace
