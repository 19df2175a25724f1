// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SysUtils.h"

#include <cstdint>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

} // namespace

bool TryStrToInt(std::string_view text, int& value)
{
    size_t i = 0;
    const size_t n = text.size();
    // Only spaces are skipped, and only before the sign; tabs or blanks after the number make it
    // invalid.
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    // The sign comes before the base prefix: "-$10" gives -16 and "$-10" fails.
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it fails, as do "", "-" and "0x".
    if (i >= n)
        return false;
    // Accumulate the magnitude; anything past 2^31 cannot fit either sign.
    const std::uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    std::uint64_t magnitude = 0;
    for (; i < n; ++i) {
        const int d = base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0)
            return false;
        magnitude = magnitude * std::uint64_t(base) + std::uint64_t(d);
        // Checking after every digit keeps the value far below uint64 overflow. "-2147483648"
        // reaches 0x80000000 and passes, "2147483648" fails, and "$FFFFFFFF" fails instead of
        // wrapping to -1.
        if (magnitude > limit)
            return false;
    }
    // Negating in 64 bits avoids overflow for 2^31, which only a negative sign allows.
    value = negative ? int(-std::int64_t(magnitude)) : int(magnitude);
    return true;
}

std::string ExceptionText(const std::exception& e)
{
    // Our own exceptions give Message(), which keeps text past an embedded NUL that what() would
    // cut off.
    if (const auto* ours = dynamic_cast<const Exception*>(&e))
        return ours->Message();
    return e.what();
}

std::string InvalidIntegerMessage(std::string_view text)
{
    return "'" + std::string(text) + "' is not a valid integer value";
}

int StrToInt(std::string_view text)
{
    int value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError(InvalidIntegerMessage(text));
    return value;
}

std::string Trim(std::string_view text)
{
    size_t b = 0;
    size_t e = text.size();
    // The unsigned cast keeps UTF-8 bytes of 0x80 and above, which are negative as signed char,
    // from being trimmed.
    while (b < e && static_cast<unsigned char>(text[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32)
        --e;
    return std::string(text.substr(b, e - b));
}

std::string UpperCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = AsciiUpper(c);
    return out;
}

std::string LowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = AsciiLower(c);
    return out;
}

bool SameText(std::string_view a, std::string_view b)
{
    // The comparison goes byte by byte, so non-ASCII bytes must match exactly, and texts of
    // different length never match.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}
