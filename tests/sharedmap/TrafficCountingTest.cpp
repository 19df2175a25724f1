// SPDX-License-Identifier: GPL-3.0-or-later
// One counting cycle on the counters block, as the tray and the live
// benchmark's counter run it for every matched packet: what it writes, what
// it leaves alone, a cycle cut short by an error, and a lock that another
// process holds. Every check reads the block's bytes at their published
// offsets.

#include "ChildProcess.h"
#include "TestSupport.h"
#include "sharedmap/TrafficCounting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using TMap = TVarnoTraySharedMemoryMap;
using TCalls = std::vector<std::pair<int, int>>;

constexpr int BlockSize = 4096;

int PeriodAt(int k) { return 1 + 57 * k + 33; }
int TotalAt(int k) { return 1 + 57 * k + 49; }

std::vector<uint8_t> Snapshot(const TSharedMemoryMap& map)
{
    return std::vector<uint8_t>(map.Memory(), map.Memory() + BlockSize);
}

class TrafficCounting : public ::testing::Test {
protected:
    std::string name = UniqueMapName();
    TCalls calls;
    TOnRangeCounted record = [this](int number, int amount) { calls.emplace_back(number, amount); };
};

struct TPacket {
    std::vector<int> Matched;
    int DataAmount;
};

struct TCountCase {
    const char* Name;
    std::vector<TPacket> Packets;
    std::map<int, int64_t> Amounts;  // record index -> period and total amount
    TCalls Calls;
};

void PrintTo(const TCountCase& c, std::ostream* os) { *os << c.Name; }

class TrafficCountingCases : public TrafficCounting, public ::testing::WithParamInterface<TCountCase> {};

TEST_P(TrafficCountingCases, AddsToTheMatchedRecordsAndCountsOneChangePerPacket)
{
    const TCountCase& c = GetParam();
    TMap map(name);
    map.Open();
    for (const TPacket& p : c.Packets) {
        EXPECT_TRUE(CountTraffic(map, p.Matched, p.DataAmount, record)) << ::testing::PrintToString(p.Matched);
        EXPECT_FALSE(map.Locked());
    }
    // The whole block as it must be: the matched records' period and total
    // amounts, the change count, and not one byte more.
    std::vector<uint8_t> want(BlockSize, 0);
    want[0] = uint8_t(c.Packets.size());
    for (const auto& [index, amount] : c.Amounts) {
        PutRawInt64(want.data(), PeriodAt(index), amount);
        PutRawInt64(want.data(), TotalAt(index), amount);
    }
    EXPECT_EQ(Snapshot(map), want);
    EXPECT_EQ(calls, c.Calls);
}

const TCountCase CountCases[] = {
    {"TwoRangesOfOnePacket", {{{1, 3}, 60}}, {{0, 60}, {2, 60}}, {{1, 60}, {3, 60}}},
    {"SameRangeTwice", {{{2}, 1500}, {{2}, 1500}}, {{1, 3000}}, {{2, 1500}, {2, 1500}}},
    {"EmptyListStillOneChange", {{{}, 99}}, {}, {}},
    {"LastRecord", {{{71}, 5}}, {{70, 5}}, {{71, 5}}},
    {"NumbersWithoutARecordWriteNothing", {{{72, 0, -1, INT_MAX, INT_MIN}, 5}}, {}, {}},
    {"NegativeAmountIsSignExtended", {{{1}, -5}}, {{0, -5}}, {{1, -5}}},
    {"AmountsGrowPast32Bits", {{{1}, INT_MAX}, {{1}, INT_MAX}}, {{0, 2LL * INT_MAX}}, {{1, INT_MAX}, {1, INT_MAX}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TrafficCountingCases, ::testing::ValuesIn(CountCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A matched-ranges text read item by item, whose second item is no number:
// the error leaves the cycle before Complete.
TEST_F(TrafficCounting, ACycleCutShortKeepsTheEarlierAmountsAndReleasesTheLock)
{
    TMap map(name), other(name);
    other.SetLockTimeout(30);
    map.Open();
    other.Open();
    EXPECT_THROW(
        {
            TCountingCycle cycle(map, &record);
            ASSERT_TRUE(cycle.Locked());
            cycle.Add(1, 5);
            throw EConvertError("'x' is not a valid integer value");
        },
        EConvertError);
    EXPECT_FALSE(map.Locked());
    EXPECT_TRUE(other.Lock()) << "the lock was let go";
    other.Unlock();
    EXPECT_EQ(map.TotalAmount(0), 5);
    EXPECT_EQ(map.PeriodAmount(0), 5);
    EXPECT_EQ(map.TotalAmount(2), 0);
    EXPECT_EQ(map.ChangeCount(), 0) << "no batch was completed";
    EXPECT_EQ(calls, (TCalls{{1, 5}}));
}

TEST_F(TrafficCounting, WithoutTheLockThePacketIsNotCounted)
{
    TMap closed(name);
    EXPECT_FALSE(CountTraffic(closed, std::vector<int>{1}, 5, record)) << "a closed block counts nothing";
    EXPECT_FALSE(TCountingCycle(closed).Locked());

    TMap map(name);
    map.SetLockTimeout(20);
    map.Open();
    const std::vector<uint8_t> before = Snapshot(map);
    TChildProcess holder({PythonPath(), ReaderScript(), "lockhold", name, "600"});
    ASSERT_EQ(holder.ReadLine(), "locked");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CountTraffic(map, std::vector<int>{1}, 60, record));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), CountLockAttempts * 20 + (CountLockAttempts - 1) * CountLockSleepMs);
    EXPECT_FALSE(map.Locked());
    EXPECT_EQ(Snapshot(map), before);
    EXPECT_TRUE(calls.empty());

    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_TRUE(CountTraffic(map, std::vector<int>{1}, 60, record));
    EXPECT_EQ(map.TotalAmount(0), 60);
    EXPECT_EQ(map.ChangeCount(), 1);
}

} // namespace
