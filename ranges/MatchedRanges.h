// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The matched-ranges text of a traffic update: the 1-based numbers of the
// ranges a packet matched, in decimal, separated by commas ("1,3,10"). The
// tray, the live benchmark's counter and varno-replay all read it here.

#include "platform/SysUtils.h"

#include <string_view>

// Calls f(number) for each range number of the text, in order. The text is
// cut at commas as ForEachListItem cuts a list: a trailing comma adds no
// item, the empty text has none.
//
// An item is a decimal number: an optional sign, then digits, within int.
// A number below 1 names no range and is skipped, so that nobody indexes
// with it. Anything else (an empty item, blanks, letters, hexadecimal, a
// number beyond int) raises EConvertError "'<item>' is not a valid integer
// value", after f has had the numbers before it. The traffic component
// writes none of these; a text that holds one was not made by it.
template <class F>
void ForEachMatchedRange(std::string_view text, F&& f)
{
    ForEachListItem(text, [&f](std::string_view item) {
        std::size_t at = 0;
        const bool negative = !item.empty() && item[0] == '-';
        if (!item.empty() && (item[0] == '-' || item[0] == '+'))
            ++at;
        if (at == item.size())
            throw EConvertError(InvalidIntegerMessage(item));
        // One digit past the largest int is caught before the next one.
        long long magnitude = 0;
        for (; at < item.size(); ++at) {
            const char c = item[at];
            if (c < '0' || c > '9' || magnitude > 2147483648LL)
                throw EConvertError(InvalidIntegerMessage(item));
            magnitude = magnitude * 10 + (c - '0');
        }
        if (magnitude > (negative ? 2147483648LL : 2147483647LL))
            throw EConvertError(InvalidIntegerMessage(item));
        if (!negative && magnitude >= 1)
            f(int(magnitude));
        return true;
    });
}
