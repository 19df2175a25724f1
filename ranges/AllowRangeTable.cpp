// SPDX-License-Identifier: GPL-3.0-or-later
#include "ranges/AllowRangeTable.h"

#include "ranges/AddressKeys.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Room set aside at construction. The tray loads no more rules than the
// counters block has records, of a few items each: far inside these bounds.
constexpr std::size_t MaxRules = 64 * TAllowRangeTable::MaxWords;
// The per-field span limit, counted over all rules together; reaching it makes BuildField refuse
// the whole list.
constexpr std::size_t MaxSpans = 512;                           // per field, all rules together
// Each span adds at most two cuts, its Low and High + 1, and the leading 0 adds one more, so this
// bounds the cuts of one field before duplicates are removed.
constexpr std::size_t MaxCuts = 2 * MaxSpans + 1;               // interval starts per field
// Sets holds FWords words for each interval. BuildField refuses the list when cuts times words
// would pass this, so assign stays within the reserved capacity.
constexpr std::size_t MaxSetWords = 2048;                       // intervals times words, per field

// The top value of every field. A span that ends here adds no cut at High + 1, which would wrap to
// 0.
constexpr std::uint32_t FieldMax = std::numeric_limits<std::uint32_t>::max();

} // namespace

// Reserves every vector up to the limits that the build checks, so a list within those limits is
// built without reallocation.
TAllowRangeTable::TAllowRangeTable()
{
    for (TField* field : {&FSource, &FDest, &FSourcePort, &FDestPort}) {
        field->Starts.reserve(MaxCuts);
        field->Sets.reserve(MaxSetWords);
        field->Top.reserve(TField::TopSize);
    }
    // Addresses by their /16, ports one by one.
    FSource.Shift = FDest.Shift = 16;
    FSourcePort.Shift = FDestPort.Shift = 0;
    FResult.reserve(TAllowRangeTable::MaxWords);
    FRules.reserve(MaxRules);
    FSpans.reserve(MaxSpans);
    FSpanEnds.reserve(MaxRules);
    FCuts.reserve(MaxCuts);
}

// Records which rules and generation the table was made for even when Build fails, so Follows
// matches the same list again and Update returns the stored FBuilt without building again. A list
// over MaxRules leaves FRulesValid false, so each Update rebuilds.
bool TAllowRangeTable::Rebuild(const std::vector<std::unique_ptr<TAllowRange>>& Ranges)
{
    // Counts every Rebuild, failed ones included, so Builds() changes whenever the answers may
    // have changed.
    ++FBuilds;
    const std::size_t count = Ranges.size();
    const std::uint64_t generation = TAllowRange::Generation();
    FGeneration = generation;
    FRulesValid = count <= MaxRules;
    FRules.clear();
    if (FRulesValid)
        for (const auto& rule : Ranges)
            FRules.push_back(rule.get());
    FBuilt = FRulesValid && Build(Ranges);
    // A failed build leaves every field empty and WordCount() at 0, so Match computes no words.
    if (!FBuilt) {
        FWords = 0;
        for (TField* field : {&FSource, &FDest, &FSourcePort, &FDestPort}) {
            field->Starts.clear();
            field->Sets.clear();
            field->Top.clear();
        }
    }
    return FBuilt;
}

// A null rule refuses the whole list before any field is touched.
bool TAllowRangeTable::Build(const std::vector<std::unique_ptr<TAllowRange>>& Ranges)
{
    for (const auto& rule : Ranges)
        if (!rule)
            return false;
    // One word per 64 rules, rounded up. For example, 65 rules give (65 + 63) / 64 = 2 words. With
    // no rules the max keeps 1 word, and Match then returns one zero word.
    FWords = std::max<std::size_t>(1, (Ranges.size() + WordBits - 1) / WordBits);
    FResult.assign(FWords, 0);

    const auto addressSpans = [this](const TAllowRange::TAddressList& list) {
        if (list.Any) {
            FSpans.push_back({0, FieldMax});
            return true;
        }
        // An item that is reversed, fails a key conversion, or maps to an empty interval adds no
        // span, so the rule accepts none of its values.
        for (const TAllowRange::TAddressItem& item : list.Items) {
            // The addresses whose keys lie in the item's key interval.
            std::uint32_t low, high;
            if (item.First > item.Last || !AddressKeys::FirstAddressNotBelow(item.First, low) ||
                !AddressKeys::LastAddressNotAbove(item.Last, high) || low > high)
                continue;
            // Checked before each push, so FSpans never passes MaxSpans; false makes BuildField
            // refuse the list.
            if (FSpans.size() == MaxSpans)
                return false;
            FSpans.push_back({low, high});
        }
        return true;
    };
    const auto portSpans = [this](const TAllowRange::TPortList& list) {
        if (list.Any) {
            FSpans.push_back({0, FieldMax});
            return true;
        }
        for (const TAllowRange::TPortItem& item : list.Items) {
            // Negative ports never come from packets.
            if (item.Upper < 0 || item.Lower > item.Upper)
                continue;
            if (FSpans.size() == MaxSpans)
                return false;
            FSpans.push_back({std::uint32_t(std::max(item.Lower, 0)), std::uint32_t(item.Upper)});
        }
        return true;
    };

    // The four fields reuse the same scratch vectors one after another. && stops at the first
    // field that fails, and Rebuild then clears all four fields.
    return BuildField(FSource, Ranges, [&](const TAllowRange& r) { return addressSpans(r.FSourceList); }) &&
           BuildField(FDest, Ranges, [&](const TAllowRange& r) { return addressSpans(r.FDestList); }) &&
           BuildField(FSourcePort, Ranges, [&](const TAllowRange& r) { return portSpans(r.FSourcePortList); }) &&
           BuildField(FDestPort, Ranges, [&](const TAllowRange& r) { return portSpans(r.FDestPortList); });
}

template <class SpansOf>
bool TAllowRangeTable::BuildField(TField& Field, const std::vector<std::unique_ptr<TAllowRange>>& Ranges,
                                  SpansOf spansOf)
{
    FSpans.clear();
    FSpanEnds.clear();
    // FSpanEnds[r] is one past rule r's last span, so rule r owns FSpans from FSpanEnds[r - 1] (0
    // for the first rule) up to FSpanEnds[r]. A rule with no spans is in no set.
    for (const auto& rule : Ranges) {
        // An Any list adds one span even at the limit: leave room for it.
        if (FSpans.size() >= MaxSpans || !spansOf(*rule))
            return false;
        FSpanEnds.push_back(FSpans.size());
    }

    // Every span starts an interval and ends one, so no rule changes its
    // answer inside an interval.
    FCuts.clear();
    // The cut at 0 makes Starts[0] equal 0, so every value has an interval and the search in Find
    // never lands below the first start.
    FCuts.push_back(0);
    for (const TSpan& span : FSpans) {
        FCuts.push_back(span.Low);
        // For example, the span 80..80 adds the cuts 80 and 81, while 0..FieldMax adds only 0.
        if (span.High < FieldMax)
            FCuts.push_back(span.High + 1);
    }
    std::sort(FCuts.begin(), FCuts.end());
    // Sorted and without duplicates, interval k runs from FCuts[k] to FCuts[k + 1] - 1; the last
    // interval runs to FieldMax.
    FCuts.erase(std::unique(FCuts.begin(), FCuts.end()), FCuts.end());
    if (FCuts.size() * FWords > MaxSetWords)
        return false;

    // No interval index can equal Mixed, so the marker is never mistaken for an interval and every
    // index fits in 16 bits.
    static_assert(MaxCuts < TField::Mixed);
    if (FCuts.size() <= TField::FewStarts)
        Field.Top.clear();
    else
        Field.Top.assign(TField::TopSize, TField::Mixed);
    for (std::size_t block = 0, k = 0; block < Field.Top.size(); ++block) {
        const std::uint64_t first = std::uint64_t(block) << Field.Shift;
        const std::uint64_t last = first + (std::uint64_t(1) << Field.Shift) - 1;
        while (k + 1 < FCuts.size() && FCuts[k + 1] <= first)
            ++k;
        if (k + 1 == FCuts.size() || FCuts[k + 1] > last)
            Field.Top[block] = std::uint16_t(k);
    }
    Field.Starts.assign(FCuts.begin(), FCuts.end());
    Field.Sets.assign(FCuts.size() * FWords, 0);
    // Each interval's start is tested against the rules. No span begins or ends inside an
    // interval, so the start's answer holds for the whole interval.
    for (std::size_t k = 0; k < FCuts.size(); ++k) {
        const std::uint32_t value = FCuts[k];
        TWord* set = Field.Sets.data() + k * FWords;
        std::size_t begin = 0;
        for (std::size_t r = 0; r < Ranges.size(); ++r) {
            const std::size_t end = FSpanEnds[r];
            for (std::size_t i = begin; i < end; ++i) {
                if (FSpans[i].Low <= value && value <= FSpans[i].High) {
                    // Rule r is bit r % 64 of word r / 64. For example, rule 70 is bit 6 of word
                    // 1.
                    set[r / WordBits] |= TWord(1) << (r % WordBits);
                    break;
                }
            }
            begin = end;
        }
    }
    return true;
}
