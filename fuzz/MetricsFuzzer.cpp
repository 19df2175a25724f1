// SPDX-License-Identifier: GPL-3.0-or-later
// The exporter's page for an arbitrary block (the input, padded with zeros
// to the block's size): read back as Prometheus reads it, every sample line
// must give the record's number, its name (exactly, where the name is
// UTF-8, but for controls other than the line feed, masked as '?') and its
// amount, and the page must be UTF-8 throughout.

#include "exporter/MetricsText.h"
#include "platform/Printable.h"
#include "sharedmap/SharedMemoryMap.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

using TMap = TVarnoTraySharedMemoryMap;

// Prints the offending line with %.*s because a string_view need not end in a NUL; with the
// default empty view nothing follows the colon.
[[noreturn]] void Fail(const std::string& what, std::string_view line = {})
{
    std::fprintf(stderr, "metrics fuzzer: %s: %.*s\n", what.c_str(), int(line.size()), line.data());
    std::abort();
}

// Walks the text one character at a time; a length of zero from Utf8CharAt means the bytes at pos
// form no character, so the whole text is rejected. An empty text counts as valid.
bool ValidUtf8(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8CharAt(text, pos, code);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

// A UTF-8 name as its label reads back: controls other than the line feed
// masked.
std::string Masked(std::string_view text)
{
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        std::uint32_t code = 0;
        // Masked is only called on names that passed ValidUtf8, so the length here is never zero
        // and the loop always advances.
        const std::size_t length = Utf8CharAt(text, pos, code);
        if (code != '\n' && IsControlCharacter(code))
            out += '?';
        else
            out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

// Consumes the prefix only when it matches; on a mismatch the text is left untouched for the
// caller's next check.
bool Skip(std::string_view& text, std::string_view prefix)
{
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Twenty characters fit "-9223372036854775808", the longest number std::to_string writes for a
// long long.
bool Integer(std::string_view text, long long& value)
{
    // Digits with an optional minus, as std::to_string writes them.
    if (text.empty() || text.size() > 20 || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return false;
    char* end = nullptr;
    // strtoll needs a NUL-terminated string, which the view may not be. The check on the first
    // character rejects the leading blanks and '+' that strtoll would skip.
    const std::string copy(text);
    value = std::strtoll(copy.c_str(), &end, 10);
    // The whole text must be consumed: "12a" stops at 'a' and is refused.
    return end == copy.c_str() + copy.size();
}

// A label value up to its closing quote, unescaped as Prometheus does.
bool LabelText(std::string_view& text, std::string& value)
{
    // For the input a\"b" followed by more text, value becomes a"b and the text is left just after
    // the closing quote. An unterminated value or an unknown escape returns false.
    value.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return true;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        case 'n': value += '\n'; break;
        default: return false;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    TBlockCopy copy;
    copy.State = TBlockCopy::TState::Copied;
    // An input longer than the block is cut at the block's size.
    std::copy_n(Data, std::min(Size, copy.Bytes.size()), copy.Bytes.begin());
    const std::string page = MetricsText(copy, {});
    if (!ValidUtf8(page))
        Fail("the page is not UTF-8");

    // Counts the records with a non-empty decoded name; each metric family must show exactly this
    // many samples.
    int named = 0;
    for (int index = 0; index < TMap::RecordCount; ++index)
        named += !TMap::DecodeRecord(copy.Bytes, index).Name.empty();
    std::map<std::string, int> samples;
    std::size_t start = 0;
    while (start < page.size()) {
        const std::size_t end = page.find('\n', start);
        if (end == std::string::npos)
            Fail("the page does not end with a line feed");
        std::string_view line(page.data() + start, end - start);
        start = end + 1;
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE "))
            continue;
        const std::size_t brace = line.find('{');
        if (brace == std::string_view::npos) {
            // Only two lines carry no labels. The change count must equal the block's first byte.
            if (line != "varno_up 1" && line != "varno_block_changes " + std::to_string(copy.Bytes[0]))
                Fail("unexpected line", line);
            continue;
        }
        const std::string metric(line.substr(0, brace));
        std::string_view rest = line.substr(brace);
        long long range = 0;
        long long value = 0;
        std::string name;
        // The range label must come first and be closed by a quote on the same line.
        if (!Skip(rest, "{range=\"") || rest.find('"') == std::string_view::npos)
            Fail("no range label", line);
        const std::size_t quote = rest.find('"');
        // Ranges are 1-based: range 1 decodes record 0, and range RecordCount decodes the last
        // record.
        if (!Integer(rest.substr(0, quote), range) || range < 1 || range > TMap::RecordCount)
            Fail("bad range label", line);
        rest.remove_prefix(quote);
        // After the range come the name label, then "} " and the amount up to the end of the line.
        if (!Skip(rest, "\",name=\"") || !LabelText(rest, name) || !Skip(rest, "} ") || !Integer(rest, value))
            Fail("sample line does not parse", line);
        const TRangeRecord record = TMap::DecodeRecord(copy.Bytes, int(range - 1));
        if (record.Name.empty())
            Fail("a record without a name is shown", line);
        // The label must always be UTF-8. It is compared with the masked name only when the
        // record's own name is UTF-8.
        if (!ValidUtf8(name) || (ValidUtf8(record.Name) && name != Masked(record.Name)))
            Fail("the name label does not read back as the name", line);
        // Fail never returns; the comma expression only gives that branch an int type.
        const std::int64_t expected = metric == "varno_range_bytes_total"          ? record.TotalAmount
                                      : metric == "varno_range_period_bytes"       ? record.PeriodAmount
                                      : metric == "varno_range_last_period_bytes"  ? record.LastPeriodAmount
                                                                                   : (Fail("unknown metric", line), 0);
        if (value != expected)
            Fail("wrong amount", line);
        ++samples[metric];
    }
    for (const auto& [metric, count] : samples)
        if (count != named)
            Fail(metric + ": not one sample per named record");
    // With no named records there may be no samples at all; otherwise all three families must
    // appear.
    if (named > 0 && samples.size() != 3)
        Fail("a metric family has no samples");
    return 0;
}
