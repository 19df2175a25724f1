// SPDX-License-Identifier: GPL-3.0-or-later
#include "exporter/MetricsText.h"

#include "platform/Printable.h"
#include "sharedmap/SharedMemoryMap.h"

#include <cstdint>
#include <span>

namespace {

using TMap = TVarnoTraySharedMemoryMap;

// Builds the label set each range series carries, e.g. range 3 named Office gives
// {range="3",name="Office"}, with the name escaped by LabelValue.
std::string Labels(int Range, std::string_view Name)
{
    return "{range=\"" + std::to_string(Range) + "\",name=\"" + LabelValue(Name) + "\"}";
}

// Writes a family's HELP and TYPE lines; each caller writes them once, just before that family's
// samples.
void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Sample(std::string& out, const char* name, const std::string& labels, std::int64_t value)
{
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// A decoded record with its 1-based range number, kept so that skipping unnamed slots does not
// renumber the ranges.
struct TNamedRecord {
    int Range;
    TRangeRecord Record;
};

} // namespace

std::string LabelValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8CharAt(text, pos, code);
        // A zero length is taken as bytes that are not valid UTF-8: one U+FFFD is written for that
        // single byte and the scan moves on by one, so two stray bytes give two replacement
        // characters.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
            continue;
        }
        switch (code) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default:
            // Every other character, including any non-ASCII one, is copied as its own bytes
            // unless it is a control character.
            if (IsControlCharacter(code))
                out += '?';
            else
                out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

std::string MetricsText(const TBlockCopy& Copy, const std::vector<TQuotaFigures>& Quotas)
{
    std::string out;
    // Only a Copied block counts as up; NoBlock, LockBusy and Unusable give the varno_up line
    // alone, without the quota figures.
    const bool up = Copy.State == TBlockCopy::TState::Copied;
    Family(out, "varno_up", "gauge",
           "1 when the counters block could be read; 0 when there is none (Varno Tray is not running) or its lock "
           "could not be had.");
    out += up ? "varno_up 1\n" : "varno_up 0\n";
    if (!up)
        return out;

    const std::span<const std::uint8_t> block(Copy.Bytes);
    Family(out, "varno_block_changes", "gauge",
           "The block's change count: one more after every batch of changes, 255 followed by 0.");
    Sample(out, "varno_block_changes", "", block[TMap::ChangeCountOffset]);

    std::vector<TNamedRecord> records;
    // Slots with an empty name are left out; slot index 0 is range 1.
    for (int index = 0; index < TMap::RecordCount; ++index) {
        TRangeRecord record = TMap::DecodeRecord(block, index);
        if (!record.Name.empty())
            records.push_back({index + 1, std::move(record)});
    }
    const struct {
        const char* Name;
        const char* Type;
        const char* Help;
        // The TRangeRecord member each family reads, so that one loop writes all three families.
        std::int64_t TRangeRecord::*Field;
    } amounts[] = {
        {"varno_range_bytes_total", "counter",
         "Bytes (IPv4 lengths) counted for the range since the last clear; a clear starts again from 0.",
         &TRangeRecord::TotalAmount},
        {"varno_range_period_bytes", "gauge", "Bytes counted for the range in the current period (about a second).",
         &TRangeRecord::PeriodAmount},
        {"varno_range_last_period_bytes", "gauge",
         "Bytes counted for the range in the last completed period: about the last second's rate in bytes per "
         "second.",
         &TRangeRecord::LastPeriodAmount},
    };
    // Each family is written whole, with all its records' samples under its HELP and TYPE lines,
    // before the next begins.
    for (const auto& amount : amounts) {
        Family(out, amount.Name, amount.Type, amount.Help);
        for (const TNamedRecord& r : records)
            Sample(out, amount.Name, Labels(r.Range, r.Record.Name), r.Record.*amount.Field);
    }

    // With no quotas, the quota families are left out rather than written empty.
    if (Quotas.empty())
        return out;
    // Labelled like the block's series (the name as the block stores it),
    // so that use and quota divide in a query.
    Family(out, "varno_range_quota_bytes", "gauge", "The range's monthly quota in bytes.");
    for (const TQuotaFigures& q : Quotas)
        Sample(out, "varno_range_quota_bytes", Labels(q.Range, TMap::StoredName(q.Name)), q.Quota);
    // The used family appears only when at least one range's use is known; a range whose use is
    // unknown gets no sample rather than a zero.
    bool anyUse = false;
    for (const TQuotaFigures& q : Quotas)
        anyUse = anyUse || q.Used.has_value();
    if (!anyUse)
        return out;
    Family(out, "varno_range_quota_used_bytes", "gauge",
           "Bytes the history holds for the range since its quota month began.");
    for (const TQuotaFigures& q : Quotas)
        if (q.Used)
            Sample(out, "varno_range_quota_used_bytes", Labels(q.Range, TMap::StoredName(q.Name)), *q.Used);
    return out;
}
