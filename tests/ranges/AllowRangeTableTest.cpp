// SPDX-License-Identifier: GPL-3.0-or-later
// The table of a whole ranges list answers for every rule at once. Its
// answers are held against each rule's own Matches, for generated lists and
// packets at and around every bound the lists name, and while the list
// changes under it.

#include "ranges/AllowRangeTable.h"

#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Dotted(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// Every random choice comes from one seeded mt19937, so a given seed always builds the same lists
// and packets, and a failure can be replayed.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Returns a value in 0..n-1 and needs n > 0. Pick relies on this too, so it must never be
    // given an empty vector.
    int Below(int n) { return int(rng_() % std::uint32_t(n)); }
    bool Chance(int percent) { return Below(100) < percent; }
    template <class T> const T& Pick(const std::vector<T>& v) { return v[size_t(Below(int(v.size())))]; }

    // Addresses near the edges that rules care about, and now and then any.
    std::uint32_t Address()
    {
        // Addresses on either side of octet and /24 edges and at both ends of the address space.
        static const std::vector<std::uint32_t> pool = {
            0x00000000, 0x00000001, 0x0A000000, 0x0A000001, 0x0A0000FF, 0x0A000100, 0x0AFFFFFF, 0x0B000000,
            0xC0A80000, 0xC0A800FF, 0xC0A80100, 0xC0A80113, 0xC0A80114, 0xC0A80115, 0xC0A801FF, 0xC0A80200,
            0xFFFFFFFE, 0xFFFFFFFF, 0x08080808, 0x7F000001};
        // One time in five this returns an address drawn evenly from the whole space.
        return Chance(20) ? std::uint32_t(rng_()) : Pick(pool);
    }

    std::string AddressItem()
    {
        static const std::vector<std::string> words = {"*MYIP*", "*NOTMYIP*", "*MYLAN*", "*NOTMYLAN*", "*ANY*",
                                                       "1.2.3",  "300.1.1.1", "MYIP",    "0-1",        "a.b.c.d",
                                                       "10.0.0.1-", "010.000.000.001"};
        // Out of eight draws: one gives a keyword or a malformed word, one a star item over the
        // first three parts, two a dash range, and four a single address.
        switch (Below(8)) {
        case 0: return Pick(words);
        case 1: {
            const std::uint32_t a = Address();
            return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                   std::to_string((a >> 8) & 255) + ".*";
        }
        case 2:
        case 3: {
            const std::uint32_t lo = Address();
            // A short range's upper bound can wrap past 0xFFFFFFFF. An independent upper bound can
            // also land below lo. Both cases give reversed ranges.
            const std::uint32_t hi = Chance(70) ? lo + std::uint32_t(Below(5000)) : Address();
            // Also produces the form with blanks around the dash.
            return Dotted(lo) + (Chance(20) ? " - " : "-") + Dotted(hi);
        }
        default: return Dotted(Address());
        }
    }

    int Port()
    {
        static const std::vector<int> pool = {0, 1, 53, 80, 443, 1023, 1024, 8080, 65535};
        // 30% of ports are uniform over 0..65535; the rest come from the edge pool.
        return Chance(30) ? Below(65536) : Pick(pool);
    }

    std::string PortItem()
    {
        switch (Below(6)) {
        // "0x50" is a hex item, which the build reads as port 80.
        case 0: return Chance(20) ? "*ANY*" : "0x50";
        case 1:
        case 2: {
            const int lo = Port();
            // The upper bound can reach 65535 + 2999, so some ranges name ports that do not exist.
            return std::to_string(lo) + "-" + std::to_string(Chance(70) ? lo + Below(3000) : Port());
        }
        default: return std::to_string(Port());
        }
    }

    // Joins 1..maxItems items with bare commas.
    template <class F> std::string List(F item, int maxItems)
    {
        std::string out;
        const int n = 1 + Below(maxItems);
        for (int i = 0; i < n; ++i) {
            if (i)
                out += ',';
            out += item();
        }
        return out;
    }

private:
    std::mt19937 rng_;
};

// The addresses written in padded form inside a stored list, with their
// neighbours.
std::vector<std::uint32_t> AddressesNamedIn(const std::string& stored)
{
    std::vector<std::uint32_t> out;
    for (size_t start = 0; start + 15 <= stored.size(); ++start) {
        std::uint32_t addr = 0;
        bool ok = true;
        for (int part = 0; part < 4 && ok; ++part) {
            const size_t at = start + size_t(part) * 4;
            int value = 0;
            for (size_t i = at; i < at + 3 && ok; ++i) {
                ok = stored[i] >= '0' && stored[i] <= '9';
                // A non-digit still gets added here, but ok ends the loop and the window is
                // dropped.
                value = value * 10 + (stored[i] - '0');
            }
            // Every part must be at most 255, and each part except the last must be followed by a
            // dot.
            ok = ok && value <= 255 && (part == 3 || stored[at + 3] == '.');
            addr = (addr << 8) | std::uint32_t(value);
        }
        // Adding ~0u subtracts one through unsigned wraparound, so address 0 also brings in
        // 0xFFFFFFFF.
        if (ok)
            for (const std::uint32_t d : {0u, 1u, ~0u})
                out.push_back(addr + d);
    }
    return out;
}

// The numbers in a stored port list, with their neighbours.
std::vector<int> PortsNamedIn(const std::string& stored)
{
    std::vector<int> out;
    ForEachListItem(stored, [&](std::string_view item) {
        const size_t dash = item.find('-');
        // For "a-b" the bounds are "a" and "b". For a lone port both views are the whole item, so
        // it is added twice, which is harmless. Bounds that are not numbers, such as "*ANY*", fail
        // the conversion and add nothing. Neighbours outside 0..65535 are dropped.
        for (const std::string_view bound : {item.substr(0, dash), dash == std::string_view::npos ? item : item.substr(dash + 1)}) {
            int value;
            if (TryStrToInt(Trim(std::string(bound)), value))
                for (const int d : {-1, 0, 1})
                    if (value + d >= 0 && value + d <= 65535)
                        out.push_back(value + d);
        }
        return true;
    });
    return out;
}

using RuleList = std::vector<std::unique_ptr<TAllowRange>>;

// Gives TableAgrees one view of the rules for both a plain vector and a TAllowRangeList.
const RuleList& RulesOf(const RuleList& rules) { return rules; }
const RuleList& RulesOf(const TAllowRangeList& rules) { return rules.Rules(); }

// True when bit i of the table's answer is rule i's own answer, for every rule.
template <class TList>
::testing::AssertionResult TableAgrees(TAllowRangeTable& table, const TList& list, std::uint32_t s, std::uint32_t d,
                                       int sp, int dp, long& matched)
{
    // Update runs before every Match, so any change made to the list since the last call has to be
    // picked up here. A refusal counts as a failure.
    if (!table.Update(list))
        return ::testing::AssertionFailure() << "table refused " << list.size() << " rules";
    const RuleList& rules = RulesOf(list);
    const TAllowRangeTable::TWord* set = table.Match(s, d, sp, dp);
    // Bit i sits in word i / 64 at position i % 64; for example, rule 70 is bit 6 of word 1. Bits
    // past the last rule are checked too and must match nothing.
    for (size_t i = 0; i < table.WordCount() * TAllowRangeTable::WordBits; ++i) {
        const bool inTable = (set[i / 64] >> (i % 64)) & 1;
        const bool own = i < rules.size() && rules[i]->Matches(s, d, sp, dp);
        // Counts the true answers from the rules themselves, so the caller can tell whether the
        // packets really hit rules.
        matched += own;
        if (inTable != own)
            return ::testing::AssertionFailure()
                   << "rule " << i + 1 << " of " << rules.size() << " [" << (i < rules.size() ? rules[i]->SourceIPs : "")
                   << "] [" << (i < rules.size() ? rules[i]->DestIPs : "") << "] ["
                   << (i < rules.size() ? rules[i]->SourcePorts : "") << "] ["
                   << (i < rules.size() ? rules[i]->DestPorts : "") << "]: table " << inTable << ", rule " << own
                   << " for " << Dotted(s) << " " << Dotted(d) << " " << sp << " " << dp;
    }
    return ::testing::AssertionSuccess();
}

TEST(AllowRangeTable, AnswersAsEachRuleOfGeneratedLists)
{
    // The generated items use the keywords too.
    const std::string local = "192.168.1.20";
    Generator gen(777);
    TAllowRangeTable table;
    long checks = 0, matched = 0;
    for (int list = 0; list < 150; ++list) {
        RuleList rules;
        // Every tenth list has 1..128 rules, which spans several words. The others have 1..12.
        const int count = list % 10 == 0 ? 1 + gen.Below(128) : 1 + gen.Below(12);
        while (int(rules.size()) < count) {
            // Items that cannot be converted, such as malformed ports, make the constructor throw
            // EConvertError. Those rules are dropped and drawing continues until count rules
            // exist.
            try {
                rules.push_back(std::make_unique<TAllowRange>(
                    "R", gen.Chance(30) ? "*ANY*" : gen.List([&] { return gen.AddressItem(); }, 4),
                    gen.Chance(30) ? "*ANY*" : gen.List([&] { return gen.AddressItem(); }, 4),
                    gen.Chance(50) ? "*ANY*" : gen.List([&] { return gen.PortItem(); }, 3),
                    gen.Chance(30) ? "*ANY*" : gen.List([&] { return gen.PortItem(); }, 3), local));
            } catch (const EConvertError&) {
            }
        }
        // Packets at and around every bound any rule names.
        std::vector<std::uint32_t> near;
        std::vector<int> nearPorts;
        for (const auto& r : rules) {
            for (const std::string* list : {&r->SourceIPs, &r->DestIPs})
                for (const std::uint32_t a : AddressesNamedIn(*list))
                    near.push_back(a);
            for (const std::string* list : {&r->SourcePorts, &r->DestPorts})
                for (const int p : PortsNamedIn(*list))
                    nearPorts.push_back(p);
        }
        // 70% of packet addresses sit on or next to a bound that some rule names.
        auto address = [&] { return !near.empty() && gen.Chance(70) ? gen.Pick(near) : gen.Address(); };
        auto port = [&] {
            const int p = !nearPorts.empty() && gen.Chance(70) ? gen.Pick(nearPorts) : gen.Port();
            return std::min(p, 65535);
        };
        for (int p = 0; p < 300; ++p) {
            // ASSERT stops at the first disagreement, so the message describes the first differing
            // rule.
            ASSERT_TRUE(TableAgrees(table, rules, address(), address(), port(), port(), matched));
            ++checks;
        }
    }
    // Asks for more than one matching rule per twenty packets on average. This keeps the agreement
    // checks from passing only because nearly everything is a non-match.
    EXPECT_GT(matched, checks / 20);
}

// A plain vector is compared rule by rule at every update; a component's
// list says by its stamp whether it changed.
template <class TList>
class AllowRangeTableFollows : public ::testing::Test {};
using ListKinds = ::testing::Types<RuleList, TAllowRangeList>;
// Runs the test below once with a plain vector and once with TAllowRangeList.
TYPED_TEST_SUITE(AllowRangeTableFollows, ListKinds);

TYPED_TEST(AllowRangeTableFollows, ChangesToTheList)
{
    TAllowRangeTable table;
    TypeParam rules;
    const std::uint32_t web = 0x0A000001;
    long matched = 0;
    const auto answer = [&](std::uint32_t s, int dp) {
        EXPECT_TRUE(TableAgrees(table, rules, s, 0x08080808, 1234, dp, matched));
        const TAllowRangeTable::TWord* set = table.Match(s, 0x08080808, 1234, dp);
        return set[0];
    };
    EXPECT_EQ(answer(web, 80), 0u) << "an empty list matches nothing";

    rules.push_back(std::make_unique<TAllowRange>("web", "*ANY*", "*ANY*", "*ANY*", "80", ""));
    rules.push_back(std::make_unique<TAllowRange>("net", "10.0.0.0-10.255.255.255", "*ANY*", "*ANY*", "*ANY*", ""));
    EXPECT_EQ(answer(web, 80), 0b11u);
    EXPECT_EQ(answer(web, 443), 0b10u);

    // Swapped in place: the same rules, other numbers.
    std::swap(rules[0], rules[1]);
    // net is now rule 0.
    EXPECT_EQ(answer(web, 443), 0b01u);

    // A rule made before the table was built replaces one in place.
    auto spare = std::make_unique<TAllowRange>("dns", "*ANY*", "*ANY*", "*ANY*", "53", "");
    // spare is not in the list yet, so port 53 is still matched by net alone.
    EXPECT_EQ(answer(web, 53), 0b01u);
    // dns replaces web as rule 1. The list's size is unchanged; only the pointer at index 1
    // differs.
    rules[1].swap(spare);
    EXPECT_EQ(answer(web, 53), 0b11u);
    EXPECT_EQ(answer(web, 80), 0b01u);

    // A rule freed before its successor is made: the successor usually
    // gets the same address.
    for (int i = 0; i < 20; ++i) {
        // Freeing first lets the allocator reuse the old address. A table that knew its rules only
        // by pointer would then miss the change.
        rules[1].reset();
        rules[1] = std::make_unique<TAllowRange>("p", "*ANY*", "*ANY*", "*ANY*", std::to_string(1000 + i), "");
        EXPECT_EQ(answer(web, 1000 + i), 0b11u) << i;
        // Port 999 + i is never the current port, so only net answers.
        EXPECT_EQ(answer(web, 999 + i), 0b01u) << i;
    }

    // Written through references handed out before the table last looked.
    rules[1] = std::make_unique<TAllowRange>("web", "*ANY*", "*ANY*", "*ANY*", "80", "");
    // References to the elements are taken here and used to write after the table has looked.
    auto& first = rules[0];
    auto& second = rules[1];
    EXPECT_EQ(answer(web, 80), 0b11u);
    EXPECT_EQ(answer(0x0B000001, 80), 0b10u);
    std::swap(first, second);
    EXPECT_EQ(answer(0x0B000001, 80), 0b01u);
    spare = std::make_unique<TAllowRange>("dns", "*ANY*", "*ANY*", "*ANY*", "53", "");
    first.swap(spare);
    // After the swaps, rules are dns then net. Port 1019, from the last loop pass, now matches net
    // alone.
    EXPECT_EQ(answer(web, 1019), 0b10u);
    EXPECT_EQ(answer(web, 53), 0b11u);

    // net leaves, so dns answers alone.
    rules.pop_back();
    EXPECT_EQ(answer(web, 53), 0b01u);
    rules.clear();
    EXPECT_EQ(answer(web, 80), 0u);
    // Emptied: nothing handed out is left, and a new list follows as well.
    rules.push_back(std::make_unique<TAllowRange>("dns", "*ANY*", "*ANY*", "*ANY*", "53", ""));
    EXPECT_EQ(answer(web, 53), 0b01u);
    rules.push_back(std::make_unique<TAllowRange>("net", "10.0.0.0-10.255.255.255", "*ANY*", "*ANY*", "*ANY*", ""));
    EXPECT_EQ(answer(web, 80), 0b10u);
}

// Two lists with the same rules in another order, taken in turns: neither
// list's stamp can stand for the other.
TEST(AllowRangeTable, TakesTurnsBetweenTwoLists)
{
    TAllowRangeTable table;
    auto web = std::make_unique<TAllowRange>("web", "*ANY*", "*ANY*", "*ANY*", "80", "");
    auto net = std::make_unique<TAllowRange>("net", "10.0.0.0-10.255.255.255", "*ANY*", "*ANY*", "*ANY*", "");
    // Both lists hold raw pointers to the same two rules, which web and net own.
    TAllowRangeList one, two;
    one.emplace_back(web.get());
    one.emplace_back(net.get());
    two.emplace_back(net.get());
    two.emplace_back(web.get());
    for (int turn = 0; turn < 4; ++turn) {
        const TAllowRangeList& list = turn % 2 ? two : one;
        ASSERT_TRUE(table.Update(list));
        EXPECT_EQ(table.Match(0x0A000001, 0x08080808, 1234, 443)[0], turn % 2 ? 0b01u : 0b10u) << turn;
    }
    // The rules belong to the two owners above.
    for (TAllowRangeList* list : {&one, &two})
        for (auto& rule : *list)
            rule.release();
}

TEST(AllowRangeTable, RefusesListsBeyondItsRoom)
{
    TAllowRangeTable table;
    RuleList rules;
    for (int i = 0; i < 200; ++i)
        rules.push_back(std::make_unique<TAllowRange>("r", "*ANY*", "*ANY*", "*ANY*", std::to_string(i), ""));
    EXPECT_FALSE(table.Update(rules)) << "more rules than the table holds";
    rules.resize(100);
    EXPECT_TRUE(table.Update(rules));
    // Rule 99 holds port 99, so it is bit 99 - 64 = 35 of word 1.
    EXPECT_EQ(table.Match(1, 2, 3, 99)[1], TAllowRangeTable::TWord(1) << 35);

    // One rule with more address items than the table has room for.
    std::string many;
    // Addresses two apart never adjoin, so the 600 items stay separate.
    for (int i = 0; i < 600; ++i)
    {
        if (i)
            many += ',';
        many += Dotted(0x0A000000u + std::uint32_t(i) * 2);
    }
    RuleList wide;
    wide.push_back(std::make_unique<TAllowRange>("wide", many, "*ANY*", "*ANY*", "*ANY*", ""));
    EXPECT_FALSE(table.Update(wide));
    // The refusal must leave the table ready to take the next list.
    EXPECT_TRUE(table.Update(rules)) << "a refused list leaves the table usable for the next";
}

} // namespace
