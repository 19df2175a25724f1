// SPDX-License-Identifier: GPL-3.0-or-later
#include "component/FlowMemory.h"

#include "platform/Prefetch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>

TFlowMemory::TFlowMemory()
    : FSets(std::make_unique<TFlowSet[]>(std::size_t(1) << SetBits)),
      FFlows(std::make_unique<TFlow[]>(Ways << SetBits))
{
}

std::size_t TFlowMemory::SetOf(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports)
{
    std::uint64_t key = (std::uint64_t(SourceAddr) << 32 | DestAddr) * 0x9E3779B97F4A7C15ull;
    key ^= std::uint64_t(Ports) * 0xC2B2AE3D27D4EB4Full;
    return std::size_t((key ^ key >> 29) * 0xBF58476D1CE4E5B9ull >> (64 - SetBits));
}

// The way of the set that holds the flow, or -1. An empty way holds the
// flow 0.0.0.0:0 > 0.0.0.0:0 with nothing known about it, which is true.
int TFlowMemory::WayOf(const TFlowSet& Set, std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports)
{
    unsigned hits = 0;
#if defined(__SSE2__)
    // The four ways at once: this runs for every packet.
    static_assert(Ways == 4 && alignof(TFlowSet) >= 16);
    const auto same = [](const std::uint32_t* Keys, std::uint32_t Key) {
        return _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(Keys)), _mm_set1_epi32(int(Key)));
    };
    const __m128i all = _mm_and_si128(_mm_and_si128(same(Set.SourceAddr, SourceAddr), same(Set.DestAddr, DestAddr)),
                                      same(Set.Ports, Ports));
    hits = unsigned(_mm_movemask_ps(_mm_castsi128_ps(all)));
#else
    for (unsigned way = 0; way < Ways; ++way)
        hits |= unsigned(Set.SourceAddr[way] == SourceAddr && Set.DestAddr[way] == DestAddr &&
                         Set.Ports[way] == Ports) << way;
#endif
    return hits ? std::countr_zero(hits) : -1;
}

TFlow& TFlowMemory::FlowFor(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports)
{
    const std::size_t set = SetOf(SourceAddr, DestAddr, Ports);
    TFlowSet& tags = FSets[set];
    // A clock that wraps only misorders a few evictions.
    if (++FClock == 0)
        FClock = 1;
    int way = WayOf(tags, SourceAddr, DestAddr, Ports);
    if (way < 0) {
        way = 0;
        for (int w = 1; w < int(Ways); ++w)
            if (tags.Used[w] < tags.Used[way])
                way = w;
        tags.SourceAddr[way] = SourceAddr;
        tags.DestAddr[way] = DestAddr;
        tags.Ports[way] = Ports;
        FFlows[set * Ways + std::size_t(way)] = TFlow();
    }
    tags.Used[way] = FClock;
    return FFlows[set * Ways + std::size_t(way)];
}

const TFlow* TFlowMemory::KnownFlow(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const
{
    const std::size_t set = SetOf(SourceAddr, DestAddr, Ports);
    const int way = WayOf(FSets[set], SourceAddr, DestAddr, Ports);
    return way < 0 ? nullptr : &FFlows[set * Ways + std::size_t(way)];
}

void TFlowMemory::Prefetch(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const
{
    // The set's keys and all its ways: which way holds the flow is known
    // only once the keys are here.
    const std::size_t set = SetOf(SourceAddr, DestAddr, Ports);
    PrefetchLine(&FSets[set]);
    PrefetchBytes(&FFlows[set * Ways], sizeof(TFlow) * Ways);
}

void TFlowMemory::PrefetchKeys(std::uint32_t SourceAddr, std::uint32_t DestAddr, std::uint32_t Ports) const
{
    PrefetchLine(&FSets[SetOf(SourceAddr, DestAddr, Ports)]);
}

void TFlowMemory::Forget()
{
    std::fill_n(FSets.get(), std::size_t(1) << SetBits, TFlowSet{});
    std::fill_n(FFlows.get(), Ways << SetBits, TFlow{});
    FClock = 0;
}

// ---------------------------------------------------------------------------
// Matching ranges

namespace {

constexpr std::size_t kLongestText = TAllowRangeTable::MaxWords * TAllowRangeTable::WordBits * 4;

// The numbers of the rules in Set, as text ("1,3,10") and as numbers: rule i
// is number i+1.
void WriteRangeNumbers(const TAllowRangeTable::TWord* Set, std::size_t Words, TMatchedRanges& Out)
{
    char text[kLongestText];
    char* out = text;
    Out.Numbers.clear();
    for (std::size_t w = 0; w < Words; ++w) {
        for (TAllowRangeTable::TWord bits = Set[w]; bits; bits &= bits - 1) {
            const int number = int(w * TAllowRangeTable::WordBits) + std::countr_zero(bits) + 1;
            if (out != text)
                *out++ = ',';
            out = std::to_chars(out, out + 8, number).ptr;
            Out.Numbers.push_back(number);
        }
    }
    Out.Text.assign(text, out);
}

} // namespace

bool TFlowMemory::MatchedSet(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                             bool FirstOnly, TAllowRangeTable::TWord* Set)
{
    const std::size_t words = FRangeTable.WordCount();
    const TAllowRangeTable::TWord* found = FRangeTable.Match(SourceAddr, DestAddr, SourcePort, DestPort);
    std::fill(Set, Set + TAllowRangeTable::MaxWords, TAllowRangeTable::TWord(0));
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
        Set[w] = found[w];
        if (Set[w] && FirstOnly) {
            Set[w] &= ~Set[w] + 1;  // the lowest rule only
            return true;
        }
        any = any || Set[w];
    }
    return any;
}

TMatchText* TFlowMemory::MatchedText(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                                     bool FirstOnly)
{
    using TWord = TAllowRangeTable::TWord;
    TWord set[TAllowRangeTable::MaxWords];
    if (!MatchedSet(SourceAddr, DestAddr, SourcePort, DestPort, FirstOnly, set))
        return nullptr;
    const std::size_t words = FRangeTable.WordCount();
    TWord key = set[0];
    for (std::size_t w = 1; w < words; ++w)
        key ^= set[w] * 0xC2B2AE3D27D4EB4Full;
    TMatchText* entry = &FTexts[std::size_t((key * 0x9E3779B97F4A7C15ull) >> 56)];
    if (std::equal(set, set + TAllowRangeTable::MaxWords, entry->Set))
        return entry;
    WriteRangeNumbers(set, words, entry->Ranges);
    std::copy(set, set + TAllowRangeTable::MaxWords, entry->Set);
    ++entry->Version;
    return entry;
}

bool TFlowMemory::MatchedText(std::uint32_t SourceAddr, std::uint32_t DestAddr, int SourcePort, int DestPort,
                              bool FirstOnly, TMatchedRanges& Local)
{
    TAllowRangeTable::TWord set[TAllowRangeTable::MaxWords];
    if (!MatchedSet(SourceAddr, DestAddr, SourcePort, DestPort, FirstOnly, set))
        return false;
    WriteRangeNumbers(set, FRangeTable.WordCount(), Local);
    return true;
}
