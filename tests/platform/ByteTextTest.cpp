// SPDX-License-Identifier: GPL-3.0-or-later
// The one byte formatter of the programs: units, rounding at a unit's end,
// the largest unit a caller allows, negative and impossible amounts.

#include "platform/ByteText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Binary unit sizes in bytes; EiB is TiB times 1024 twice, so it is 1024 to the sixth power and
// can hold 8 EiB as 2^63.
constexpr double KiB = 1024.0, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024, EiB = TiB * 1024 * 1024;

// One row of the table: an amount, the largest unit the caller allows, the exact text expected and
// the unit that ByteUnitOf must choose for it.
struct ByteTextCase {
    double Bytes;
    TByteUnit Largest;
    const char* Shown;
    TByteUnit Unit;
};

class ByteTextTable : public ::testing::TestWithParam<ByteTextCase> {};

// Both calls run on every row, so the unit ByteUnitOf picks must be the one whose name ends the
// text of ByteText.
TEST_P(ByteTextTable, ShowsTheAmountInItsUnit)
{
    const ByteTextCase& c = GetParam();
    EXPECT_EQ(ByteText(c.Bytes, c.Largest), c.Shown);
    EXPECT_EQ(ByteUnitOf(c.Bytes, c.Largest), c.Unit);
}

using U = TByteUnit;
// A unit is picked after rounding: 1023.5 B would round to 1024 B, so it moves up to 1.0 KiB.
// INT64_MAX as a double is 2^63, shown as 8.0 EiB. A negative amount takes its unit from its size
// and keeps its sign, -0.2 rounds to 0 B, and NaN and infinity show as "? B".
const ByteTextCase ByteTextCases[] = {
    // Bytes                Largest  Shown            Unit
    {0,                     U::EiB,  "0 B",           U::B},
    {1023,                  U::EiB,  "1023 B",        U::B},
    {1023.5,                U::EiB,  "1.0 KiB",       U::KiB},  // would read "1024 B"
    {1536,                  U::EiB,  "1.5 KiB",       U::KiB},
    {89012,                 U::EiB,  "86.9 KiB",      U::KiB},
    {1023.95 * KiB,         U::EiB,  "1.0 MiB",       U::MiB},  // would read "1024.0 KiB"
    {4294967296.0,          U::EiB,  "4.0 GiB",       U::GiB},
    {1024 * GiB,            U::EiB,  "1.0 TiB",       U::TiB},
    {1024 * GiB,            U::GiB,  "1024.0 GiB",    U::GiB},  // the largest unit goes on counting
    {1.5 * EiB,             U::EiB,  "1.5 EiB",       U::EiB},
    {double(INT64_MAX),     U::EiB,  "8.0 EiB",       U::EiB},
    {double(INT64_MIN),     U::EiB,  "-8.0 EiB",      U::EiB},
    {2048,                  U::B,    "2048 B",        U::B},
    {-1.5 * KiB,            U::EiB,  "-1.5 KiB",      U::KiB},
    {-0.2,                  U::EiB,  "0 B",           U::B},
    {std::numeric_limits<double>::quiet_NaN(), U::EiB, "? B", U::B},
    {std::numeric_limits<double>::infinity(),  U::EiB, "? B", U::B},
};
INSTANTIATE_TEST_SUITE_P(Cases, ByteTextTable, ::testing::ValuesIn(ByteTextCases));

// ByteUnitSize gives bytes per unit as a double, so MiB must equal 1048576 exactly.
TEST(ByteText, UnitNamesAndSizes)
{
    EXPECT_STREQ(ByteUnitName(TByteUnit::B), "B");
    EXPECT_STREQ(ByteUnitName(TByteUnit::TiB), "TiB");
    EXPECT_STREQ(ByteUnitName(TByteUnit::EiB), "EiB");
    EXPECT_EQ(ByteUnitSize(TByteUnit::B), 1.0);
    EXPECT_EQ(ByteUnitSize(TByteUnit::MiB), MiB);
    EXPECT_EQ(ByteUnitSize(TByteUnit::EiB), EiB);
}

} // namespace
