// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ByteText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// The array is indexed by TByteUnit's value, so its order must match the enum.
const char* const Names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// Fixed notation with `decimals` places, whatever the program's locale says.
std::string Fixed(double value, int decimals)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

} // namespace

const char* ByteUnitName(TByteUnit Unit) { return Names[int(Unit)]; }

// Returns 2^(10*unit): KiB is 1024, MiB is 1048576.
double ByteUnitSize(TByteUnit Unit) { return std::ldexp(1.0, 10 * int(Unit)); }

TByteUnit ByteUnitOf(double Bytes, TByteUnit Largest)
{
    const double magnitude = std::fabs(Bytes);
    // 1023.6 rounds to 1024 and so moves to KiB; non-finite values are treated as plain bytes.
    if (!std::isfinite(magnitude) || std::round(magnitude) < 1024)
        return TByteUnit::B;
    int unit = 1;
    // Rounded as shown: 1023.96 KiB is 1.0 MiB.
    while (unit < int(Largest) && std::round(magnitude / ByteUnitSize(TByteUnit(unit)) * 10) >= 10240)
        ++unit;
    // The min matters when Largest is B and the loop starts at unit 1.
    return TByteUnit(std::min(unit, int(Largest)));
}

std::string ByteText(double Bytes, TByteUnit Largest)
{
    if (!std::isfinite(Bytes))
        return "? B";
    if (Bytes < 0) {
        const std::string magnitude = ByteText(-Bytes, Largest);
        // A small negative amount that rounds to "0 B" gets no minus sign.
        return magnitude == "0 B" ? magnitude : "-" + magnitude;
    }
    const TByteUnit unit = ByteUnitOf(Bytes, Largest);
    if (unit == TByteUnit::B)
        return Fixed(std::round(Bytes), 0) + " B";
    return Fixed(Bytes / ByteUnitSize(unit), 1) + " " + ByteUnitName(unit);
}
