// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the matched-ranges text of a traffic update into range numbers.

#include "ranges/MatchedRanges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TMatchedCase {
    const char* Text;
    std::vector<int> Numbers;  // handed over, in order
    const char* BadItem;       // the item that raises, or nullptr
};

void PrintTo(const TMatchedCase& c, std::ostream* os) { *os << '"' << c.Text << '"'; }

class MatchedRangesTest : public ::testing::TestWithParam<TMatchedCase> {};

TEST_P(MatchedRangesTest, HandsOverRangeNumbersAndRefusesWhatIsNoNumber)
{
    const TMatchedCase& c = GetParam();
    std::vector<int> numbers;
    const auto read = [&] { ForEachMatchedRange(c.Text, [&](int number) { numbers.push_back(number); }); };
    if (c.BadItem) {
        try {
            read();
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), InvalidIntegerMessage(c.BadItem));
        }
    } else {
        EXPECT_NO_THROW(read());
    }
    EXPECT_EQ(numbers, c.Numbers);
}

const TMatchedCase MatchedCases[] = {
    // text                    numbers          bad item
    {"",                       {},              nullptr},
    {"1",                      {1},             nullptr},
    {"1,3,10",                 {1, 3, 10},      nullptr},
    {"71",                     {71},            nullptr},
    {"2,2",                    {2, 2},          nullptr},     // each time it is named
    {"1,",                     {1},             nullptr},     // a trailing comma adds no item
    {"007",                    {7},             nullptr},
    {"+4",                     {4},             nullptr},
    {"2147483647",             {2147483647},    nullptr},     // no record has it; the caller decides
    // Numbers that name no range are skipped, never handed on.
    {"0,1",                    {1},             nullptr},
    {"-1,2,-2147483648",       {2},             nullptr},
    // Not decimal numbers: the numbers before the item are handed over.
    {"x",                      {},              "x"},
    {"1,x,3",                  {1},             "x"},
    {"1,,3",                   {1},             ""},
    {",1",                     {},              ""},
    {"1, 2",                   {1},             " 2"},
    {"2 ",                     {},              "2 "},
    {"$A",                     {},              "$A"},
    {"0x1",                    {},              "0x1"},
    {"3a",                     {},              "3a"},
    {"-",                      {},              "-"},
    {"+",                      {},              "+"},
    {"1;2",                    {},              "1;2"},
    {"2147483648",             {},              "2147483648"},
    {"-2147483649",            {},              "-2147483649"},
    {"5,99999999999999999999", {5},             "99999999999999999999"},
};

INSTANTIATE_TEST_SUITE_P(Table, MatchedRangesTest, ::testing::ValuesIn(MatchedCases));

} // namespace
