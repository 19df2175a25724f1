// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Each case pairs a text with the integer StrToInt must return for it, or with nullopt when
// StrToInt must throw EConvertError instead.
struct IntCase {
    const char* text;
    std::optional<int> value; // nullopt: conversion error
};

// The table sets the accepted forms: leading spaces but no trailing blank or tab, an optional
// sign, decimal with leading zeros still read as decimal ("0443" is 443), and hex after "$", "x",
// "X" or "0x". The value must fit a 32-bit int, so "2147483648" and "$80000000" fail while
// "$7FFFFFFF" passes.
const IntCase kIntCases[] = {
    {"0", 0},
    {"42", 42},
    {"   42", 42},
    {"+7", 7},
    {"-7", -7},
    {"0443", 443},
    {"$50", 0x50},
    {"x50", 0x50},
    {"X50", 0x50},
    {"0x50", 0x50},
    {"0XfF", 0xFF},
    {"-$10", -16},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"$7FFFFFFF", 2147483647},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"$80000000", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"-", std::nullopt},
    {"$", std::nullopt},
    {"0x", std::nullopt},
    {"42 ", std::nullopt},
    {"\t42", std::nullopt},
    {"4 2", std::nullopt},
    {"12a", std::nullopt},
    {"ANY", std::nullopt},
    {"$G", std::nullopt},
    {"99999999999999999999", std::nullopt},
};

TEST(StrToInt, FollowsTheConversionRules)
{
    for (const auto& c : kIntCases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        if (c.value) {
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            try {
                StrToInt(c.text);
                ADD_FAILURE() << "no conversion error";
            } catch (const EConvertError& e) {
                // The message quotes the text exactly as given, so each failing case checks its
                // own wording.
                EXPECT_EQ(e.Message(), std::string("'") + c.text + "' is not a valid integer value");
            }
        }
    }
}

// The error quotes the whole item, also past a NUL byte that a file held.
TEST(StrToInt, TheErrorQuotesTheWholeItem)
{
    // Five bytes with a NUL in the middle; the explicit length is needed because a plain literal
    // would stop at the NUL.
    const std::string item("80\0" "90", 5);
    try {
        StrToInt(item);
        ADD_FAILURE() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'" + item + "' is not a valid integer value");
        // ExceptionText gives the same text as Message for this exception, and what() for a
        // standard one, as the next line checks.
        EXPECT_EQ(ExceptionText(e), e.Message());
    }
    EXPECT_EQ(ExceptionText(std::runtime_error("not ours")), "not ours");
}

TEST(TextHelpers, TrimRemovesControlsAndBlanksOnly)
{
    // Tab, CR, LF, the bytes 1 and 31 and spaces go from both ends, while the inner space between
    // a and b stays.
    EXPECT_EQ(Trim(" \t\r\n a b \x01\x1f "), "a b");
    EXPECT_EQ(Trim("\x7f" "x"), "\x7f" "x"); // code 127 is not a blank
    EXPECT_EQ(Trim("   "), "");
    // The byte 0xE4 comes back unchanged, so only ASCII letters change case.
    EXPECT_EQ(UpperCase("*myip*\xe4"), "*MYIP*\xe4");
    EXPECT_EQ(LowerCase("Pinging ABC"), "pinging abc");
    EXPECT_TRUE(SameText("Range 1", "RANGE 1"));
    EXPECT_FALSE(SameText("Range 1", "Range 10"));
}

} // namespace
