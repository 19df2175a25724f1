// SPDX-License-Identifier: GPL-3.0-or-later
// The exporter's page for blocks whose bytes the test lays out by the
// block's published layout (not through the map class), label escaping,
// the page when the block cannot be read, and the quota series.

#include "exporter/MetricsText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// One record as its bytes: the length byte as given (it may exceed 32), the
// whole 32-byte name field, and the three amounts.
struct TRawRecord {
    int Index;
    int LengthByte;
    std::string NameField;
    std::int64_t Period;
    std::int64_t LastPeriod;
    std::int64_t Total;
};

void PutInt64(TBlockBytes& block, int offset, std::int64_t value)
{
    for (int i = 0; i < 8; ++i)
        block[std::size_t(offset + i)] = std::uint8_t(std::uint64_t(value) >> (8 * i));
}

// Change count at byte 0; record k at 1 + 57 k: length, 32 name bytes,
// period, last period and total as little-endian signed 64-bit integers.
TBlockCopy RawBlock(std::uint8_t ChangeCount, const std::vector<TRawRecord>& Records)
{
    TBlockCopy copy;
    copy.State = TBlockCopy::TState::Copied;
    copy.Bytes[0] = ChangeCount;
    for (const TRawRecord& r : Records) {
        const int at = 1 + 57 * r.Index;
        copy.Bytes[std::size_t(at)] = std::uint8_t(r.LengthByte);
        for (std::size_t i = 0; i < 32 && i < r.NameField.size(); ++i)
            copy.Bytes[std::size_t(at + 1) + i] = std::uint8_t(r.NameField[i]);
        PutInt64(copy.Bytes, at + 33, r.Period);
        PutInt64(copy.Bytes, at + 41, r.LastPeriod);
        PutInt64(copy.Bytes, at + 49, r.Total);
    }
    return copy;
}

const char* const UpHead =
    "# HELP varno_up 1 when the counters block could be read; 0 when there is none (Varno Tray is not running) or "
    "its lock could not be had.\n"
    "# TYPE varno_up gauge\n";

TEST(MetricsText, EveryNamedRecordWithExactValues)
{
    const TBlockCopy copy = RawBlock(
        200, {
                 {0, 3, "Web", 1536, 87476, 4294967301},
                 // Quotes and backslashes; a record with amounts but no name
                 // is not a range.
                 {2, 16, "say \"hi\" \\ there", 0, -5, 9007199254740993},
                 {3, 0, "Gone", 10, 20, 30},
                 // A length above 32 counts as 32; bytes past the length are
                 // left over from a longer name.
                 {9, 40, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 1, 2, 3},
                 {11, 4, "Mailbox", 0, 0, 0},
                 {69, 11, "Line\nbreak\xff", INT64_MAX, 0, INT64_MIN},
                 {70, 4, "Last", 0, 0, 4294967296},
             });
    EXPECT_EQ(MetricsText(copy, {}),
              std::string(UpHead) +
                  "varno_up 1\n"
                  "# HELP varno_block_changes The block's change count: one more after every batch of changes, 255 "
                  "followed by 0.\n"
                  "# TYPE varno_block_changes gauge\n"
                  "varno_block_changes 200\n"
                  "# HELP varno_range_bytes_total Bytes (IPv4 lengths) counted for the range since the last clear; a "
                  "clear starts again from 0.\n"
                  "# TYPE varno_range_bytes_total counter\n"
                  "varno_range_bytes_total{range=\"1\",name=\"Web\"} 4294967301\n"
                  "varno_range_bytes_total{range=\"3\",name=\"say \\\"hi\\\" \\\\ there\"} 9007199254740993\n"
                  "varno_range_bytes_total{range=\"10\",name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"} 3\n"
                  "varno_range_bytes_total{range=\"12\",name=\"Mail\"} 0\n"
                  "varno_range_bytes_total{range=\"70\",name=\"Line\\nbreak\xEF\xBF\xBD\"} -9223372036854775808\n"
                  "varno_range_bytes_total{range=\"71\",name=\"Last\"} 4294967296\n"
                  "# HELP varno_range_period_bytes Bytes counted for the range in the current period (about a "
                  "second).\n"
                  "# TYPE varno_range_period_bytes gauge\n"
                  "varno_range_period_bytes{range=\"1\",name=\"Web\"} 1536\n"
                  "varno_range_period_bytes{range=\"3\",name=\"say \\\"hi\\\" \\\\ there\"} 0\n"
                  "varno_range_period_bytes{range=\"10\",name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"} 1\n"
                  "varno_range_period_bytes{range=\"12\",name=\"Mail\"} 0\n"
                  "varno_range_period_bytes{range=\"70\",name=\"Line\\nbreak\xEF\xBF\xBD\"} 9223372036854775807\n"
                  "varno_range_period_bytes{range=\"71\",name=\"Last\"} 0\n"
                  "# HELP varno_range_last_period_bytes Bytes counted for the range in the last completed period: "
                  "about the last second's rate in bytes per second.\n"
                  "# TYPE varno_range_last_period_bytes gauge\n"
                  "varno_range_last_period_bytes{range=\"1\",name=\"Web\"} 87476\n"
                  "varno_range_last_period_bytes{range=\"3\",name=\"say \\\"hi\\\" \\\\ there\"} -5\n"
                  "varno_range_last_period_bytes{range=\"10\",name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"} 2\n"
                  "varno_range_last_period_bytes{range=\"12\",name=\"Mail\"} 0\n"
                  "varno_range_last_period_bytes{range=\"70\",name=\"Line\\nbreak\xEF\xBF\xBD\"} 0\n"
                  "varno_range_last_period_bytes{range=\"71\",name=\"Last\"} 0\n");
}

TEST(MetricsText, EmptyBlockHasItsFamiliesWithoutSeries)
{
    const std::string text = MetricsText(RawBlock(0, {}), {});
    EXPECT_NE(text.find("varno_up 1\n"), std::string::npos);
    EXPECT_NE(text.find("varno_block_changes 0\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE varno_range_bytes_total counter\n"), std::string::npos);
    EXPECT_EQ(text.find("{range="), std::string::npos) << text;
}

TEST(MetricsText, BlockThatCannotBeReadIsUpZeroAlone)
{
    for (const auto state : {TBlockCopy::TState::NoBlock, TBlockCopy::TState::LockBusy,
                             TBlockCopy::TState::Unusable}) {
        // Whatever the bytes and quotas hold, nothing of them is shown.
        TBlockCopy copy = RawBlock(5, {{0, 3, "Web", 1, 2, 3}});
        copy.State = state;
        copy.Problem = "why";
        EXPECT_EQ(MetricsText(copy, {{1, "Web", 1000, 1, 10}}), std::string(UpHead) + "varno_up 0\n")
            << int(state);
    }
}

TEST(MetricsText, QuotasAndTheirUseWhereKnown)
{
    const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    const std::string text = MetricsText(RawBlock(1, {{0, 3, "Web", 0, 0, 7}}),
                                         {{1, "Web", 1073741824, 15, 536870912},
                                          {4, "Say \"x\"", 500000000, 1, std::nullopt},
                                          {7, name40, 5000000000, 1, 0}});
    const std::string tail =
        "# HELP varno_range_quota_bytes The range's monthly quota in bytes.\n"
        "# TYPE varno_range_quota_bytes gauge\n"
        "varno_range_quota_bytes{range=\"1\",name=\"Web\"} 1073741824\n"
        "varno_range_quota_bytes{range=\"4\",name=\"Say \\\"x\\\"\"} 500000000\n"
        // Named as the block names the range: its first 32 bytes.
        "varno_range_quota_bytes{range=\"7\",name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"} 5000000000\n"
        "# HELP varno_range_quota_used_bytes Bytes the history holds for the range since its quota month began.\n"
        "# TYPE varno_range_quota_used_bytes gauge\n"
        "varno_range_quota_used_bytes{range=\"1\",name=\"Web\"} 536870912\n"
        "varno_range_quota_used_bytes{range=\"7\",name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"} 0\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // Without a readable history the quotas stay, their use goes.
    const std::string noHistory = MetricsText(RawBlock(1, {}), {{1, "Web", 1000, 1, std::nullopt}});
    EXPECT_NE(noHistory.find("varno_range_quota_bytes{range=\"1\",name=\"Web\"} 1000\n"), std::string::npos);
    EXPECT_EQ(noHistory.find("varno_range_quota_used_bytes"), std::string::npos) << noHistory;
}

// The format escapes only backslash, quote and line feed; other controls
// would reach whoever reads the page or the label on a terminal, so they
// are masked.
TEST(LabelValue, EscapesWhatTheFormatAsksMasksControlsAndKeepsTheRest)
{
    const struct {
        std::string In;
        std::string Out;
    } cases[] = {
        {"Web", "Web"},
        {"", ""},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\\n", "\\\\n"},
        {"two\nlines", "two\\nlines"},
        {"tab\tand\rcr", "tab?and?cr"},
        {"a\x1b[2Jb", "a?[2Jb"},
        {"bell\x07", "bell?"},
        {"del\x7f", "del?"},
        {"c1\xc2\x9b" "31m", "c1?31m"},
        {"Café ☕", "Café ☕"},
        // Bytes that are not UTF-8: a stray continuation, a character cut
        // short at the end, an overlong form.
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"end\xC3", "end\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LabelValue(c.In), c.Out) << c.In;
}

} // namespace
