// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Byte amounts as people read them, the one way every program shows them:
// binary units, whole bytes below 1 KiB and one decimal from KiB on, and "."
// as the decimal point whatever the locale: "999 B", "1.5 KiB", "3.0 GiB".
// A value that would show as 1024.0 of a unit is shown in the next one
// ("1.0 MiB", not "1024.0 KiB"); past the largest unit the figure grows
// ("1024.0 GiB").

#include <string>

enum class TByteUnit { B, KiB, MiB, GiB, TiB, PiB, EiB };

// "B", "KiB", ... "EiB".
const char* ByteUnitName(TByteUnit Unit);
// 1, 1024, 1024^2, ...
double ByteUnitSize(TByteUnit Unit);
// The unit that Bytes is shown in, at most Largest.
TByteUnit ByteUnitOf(double Bytes, TByteUnit Largest = TByteUnit::EiB);
// Bytes in its unit; a negative amount with "-" in front; "? B" for what is
// not a finite number.
std::string ByteText(double Bytes, TByteUnit Largest = TByteUnit::EiB);
