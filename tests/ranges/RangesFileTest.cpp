// SPDX-License-Identifier: GPL-3.0-or-later
#include "ranges/RangesFile.h"


#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string DataDir = VARNO_SOURCE_DIR "/tests/ranges/data/";

struct LoadCase {
    const char* File;
    std::vector<std::string> Names; // the rules handed over, in order
    const char* Error;              // nullptr when the load completes
};

class RangesFileLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RangesFileLoadTest, HandsOverRulesInOrderAndStopsAtTheFirstError)
{
    const LoadCase& c = GetParam();
    std::vector<std::unique_ptr<TAllowRange>> rules;
    std::vector<int> numbers;
    // Every load in this test goes through this lambda with the same local address. Its callback
    // first checks that the texts and the built rule carry the same display name. It then records
    // the number and keeps the rule, so a failing load can still be checked for what it handed
    // over before the throw.
    auto load = [&] {
        return LoadRangesFile(DataDir + c.File, "192.168.1.20", [&](int number, const TRangeTexts& texts, std::unique_ptr<TAllowRange> rule) {
            EXPECT_EQ(texts.DisplayName, rule->DisplayName);
            numbers.push_back(number);
            rules.push_back(std::move(rule));
        });
    };
    // When Error is set, the load must throw EConvertError with exactly that message. Rules handed
    // over before the throw are still compared below; for example, error.ini hands over "DNS" and
    // then fails on its second range.
    if (c.Error) {
        try {
            load();
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
    } else {
        // On success, the returned count must equal the number of rules the callback received.
        EXPECT_EQ(load(), int(c.Names.size()));
    }
    std::vector<std::string> names;
    // Numbers must run 1, 2, 3… in the order the rules arrive, one per handed-over rule.
    for (size_t i = 0; i < rules.size(); ++i) {
        names.push_back(rules[i]->DisplayName);
        EXPECT_EQ(numbers[i], int(i) + 1);
    }
    EXPECT_EQ(names, c.Names);
}

// The missing file loads nothing and throws nothing, so its expected count is 0.
const LoadCase LoadCases[] = {
    // "Range 4" has an empty name, so "Range 5" is never read; section and key names ignore case
    {"good.ini",          {"Web out", "LAN", "Everything"}, nullptr},
    {"error.ini",         {"DNS"},                          "'' is not a valid integer value"},
    {"warnings.ini",      {"Mistakes", "No key"},           nullptr},
    {"no-such-file.ini",  {},                               nullptr},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, RangesFileLoadTest, ::testing::ValuesIn(LoadCases));

TEST(RangesFileTexts, RulesAreBuiltFromTheFiveKeys)
{
    std::vector<std::unique_ptr<TAllowRange>> rules;
    LoadRangesFile(DataDir + "good.ini", "192.168.1.20", [&](int, const TRangeTexts&, std::unique_ptr<TAllowRange> rule) {
        rules.push_back(std::move(rule));
    });
    // Three rules come from good.ini, and rules[1] is "LAN". Its stored texts pad each address
    // part to three digits.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[1]->SourceIPs, "192.168.001.000-192.168.001.255");
    EXPECT_EQ(rules[1]->DestIPs, "010.001.002.000-010.001.002.255,010.000.000.001-010.000.000.009");
    EXPECT_EQ(rules[1]->SourcePorts, "*ANY*");
    EXPECT_EQ(rules[1]->DestPorts, "1024-65535,443");
    // Section names are "Range " followed by the plain number.
    EXPECT_EQ(RangeSectionName(12), "Range 12");
}

} // namespace
