// SPDX-License-Identifier: GPL-3.0-or-later
// Loading the ranges file as the tray counts it, and reading its quotas as
// varno-exporter shows them: the block's limit on ranges, quotas that can
// and cannot be read, a rule that cannot be built, files that cannot be read.

#include "platform/SysUtils.h"
#include "settings/RangesLoader.h"
#include "sharedmap/SharedMemoryMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Builds one section whose Source IPs is *MYIP* and whose other lists are *ANY*, unless destPorts
// is given. extra is appended after Dest Ports, for example "Monthly Quota=1 GiB\n". A destPorts
// such as "80 ," yields a rule that cannot be built.
std::string Range(int n, const std::string& name, const std::string& extra = "",
                  const std::string& destPorts = "*ANY*")
{
    return "[Range " + std::to_string(n) + "]\nDisplay Name=" + name
           + "\nSource IPs=*MYIP*\nDest IPs=*ANY*\nSource Ports=*ANY*\nDest Ports=" + destPorts + "\n" + extra;
}

// Builds consecutive sections named R1 to Rcount, numbered 1 to count with no gap.
std::string Ranges(int count)
{
    std::string text;
    for (int n = 1; n <= count; ++n)
        text += Range(n, "R" + std::to_string(n));
    return text;
}

using TQuotaRow = std::tuple<int, std::string, std::int64_t, int>;

// Quotas holds (range number, display name, bytes, start day) for each quota that was read.
// Problems holds the message for each quota that was not.
struct LoaderCase {
    const char* Name;
    std::string Text;
    int Count;                 // ranges loaded
    bool MoreThanRecords;
    std::vector<TQuotaRow> Quotas;
    std::vector<std::string> Problems;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.Name; }

class RangesLoader : public ::testing::TestWithParam<LoaderCase> {
protected:
    // Each test gets a fresh folder; mkdtemp fills in the XXXXXX. If it fails, the ASSERT stops
    // the test before Folder is used.
    void SetUp() override
    {
        char folder[] = "/tmp/varno-loader-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
    }
    void TearDown() override { fs::remove_all(Folder); }
    // Each call overwrites the same ranges.ini in the folder.
    std::string Write(const std::string& text) const
    {
        const std::string path = Folder + "/ranges.ini";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Turns the quotas into plain tuples so both loads can be compared with the expected rows.
    static std::vector<TQuotaRow> Rows(const TRangesLoad& load)
    {
        std::vector<TQuotaRow> rows;
        for (const auto& q : load.Quotas)
            rows.emplace_back(q.Range, q.Name, q.Quota.Bytes, q.Quota.StartDay);
        return rows;
    }

    std::string Folder;
};

// Both ways of reading agree on every file whose rules can all be built.
TEST_P(RangesLoader, LoadsAndReadsTheSameRangesAndQuotas)
{
    const LoaderCase& c = GetParam();
    const std::string path = Write(c.Text);
    std::vector<int> numbers;
    std::vector<std::string> sources;
    const TRangesLoad load = LoadRanges(path, "192.168.1.20", [&](int n, const TRangeTexts& t, auto rule) {
        EXPECT_EQ(t.DisplayName, rule->DisplayName);
        numbers.push_back(n);
        sources.push_back(rule->SourceIPs);
    });
    EXPECT_EQ(load.Count, c.Count);
    // ASSERT rather than EXPECT, so the loop below never indexes past the collected numbers.
    ASSERT_EQ(int(numbers.size()), c.Count);
    for (int i = 0; i < c.Count; ++i) {
        EXPECT_EQ(numbers[std::size_t(i)], i + 1);
        EXPECT_EQ(sources[std::size_t(i)], "192.168.001.020") << "the keywords stand for the address given";
    }
    EXPECT_EQ(load.MoreThanRecords, c.MoreThanRecords);
    EXPECT_EQ(Rows(load), c.Quotas);
    EXPECT_EQ(load.QuotaProblems, c.Problems);

    // ReadRangeQuotas builds no rules, yet it must report the same count, flag, quotas and
    // problems.
    const TRangesLoad read = ReadRangeQuotas(path);
    EXPECT_EQ(read.Count, c.Count);
    EXPECT_EQ(read.MoreThanRecords, c.MoreThanRecords);
    EXPECT_EQ(Rows(read), c.Quotas);
    EXPECT_EQ(read.QuotaProblems, c.Problems);
}

// The shared map holds this many records, which limits how many ranges are loaded.
constexpr int Records = TVarnoTraySharedMemoryMap::RecordCount;

// The quota and gap cases exercise several rules. "1 GiB" is 1 << 30 bytes, while "500 MB" is the
// decimal 500000000. A missing start day reads as 1. A bad size or a day outside 1 to 28 drops
// that quota with a problem but still counts the range. MoreThanRecords stops at Records and sets
// the flag, so the broken range after it is never built and nothing throws. A missing Range 2 ends
// the list, so Range 3 is never read.
const LoaderCase LoaderCases[] = {
    {"Empty", "", 0, false, {}, {}},
    {"Quotas",
     Range(1, "Web", "Monthly Quota=1 GiB\nQuota Start Day=15\n") + Range(2, "Plain")
         + Range(3, "Bad", "Monthly Quota=lots\n") + Range(4, "Day", "Monthly Quota=500 MB\nQuota Start Day=31\n")
         + Range(5, "Mail", "Monthly Quota=500 MB\n"),
     5, false,
     {{1, "Web", 1LL << 30, 15}, {5, "Mail", 500000000, 1}},
     {"Range 3 \"Bad\": Monthly Quota 'lots' is not a size (a number, then B, kB, MB, GB, TB, KiB, MiB, GiB or TiB)",
      "Range 4 \"Day\": Quota Start Day '31' is not a day from 1 to 28"}},
    {"AllRecords", Ranges(Records), Records, false, {}, {}},
    {"MoreThanRecords", Ranges(Records + 1) + Range(Records + 2, "Broken", "", "x"), Records, true, {}, {}},
    {"GapEndsTheList", Range(1, "A") + Range(3, "C"), 1, false, {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Files, RangesLoader, ::testing::ValuesIn(LoaderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The tray stops at a rule it cannot build; a program that reads only the
// quotas has no rule to build and reads on.
TEST_F(RangesLoader, ARuleThatCannotBeBuiltEndsOnlyTheLoading)
{
    // Range 2's Dest Ports "80 ," fails when its rule is built; Ranges 1 and 3 carry 1 MB and 2 MB
    // quotas.
    const std::string path =
        Write(Range(1, "A", "Monthly Quota=1 MB\n") + Range(2, "B", "", "80 ,") + Range(3, "C", "Monthly Quota=2 MB\n"));
    std::vector<int> numbers;
    try {
        LoadRanges(path, "", [&](int n, const TRangeTexts&, auto) { numbers.push_back(n); });
        ADD_FAILURE() << "loaded";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'80 ' is not a valid integer value");
    }
    // Only Range 1 reached the callback before the throw.
    EXPECT_EQ(numbers, std::vector<int>{1});
    // The quota reader goes on past Range 2. It counts all three ranges and reads 1 MB as 1000000
    // bytes.
    const TRangesLoad read = ReadRangeQuotas(path);
    EXPECT_EQ(read.Count, 3);
    EXPECT_EQ(Rows(read), (std::vector<TQuotaRow>{{1, "A", 1000000, 1}, {3, "C", 2000000, 1}}));
}

TEST_F(RangesLoader, AFileThatCannotBeReadIsRaisedOrHoldsNothing)
{
    // A directory named like a ranges file cannot be read as one.
    const std::string folder = Folder + "/folder.ini";
    fs::create_directory(folder);
    try {
        // LoadRanges throws with the reason, while ReadRangeQuotas below reports zero ranges
        // instead. A null callback is passed.
        LoadRanges(folder, "", nullptr);
        ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot read " + folder + ": not a regular file");
    }
    EXPECT_EQ(ReadRangeQuotas(folder).Count, 0);
    // A missing file is no error: it holds no ranges.
    EXPECT_EQ(LoadRanges(Folder + "/missing.ini", "", nullptr).Count, 0);
    EXPECT_EQ(ReadRangeQuotas(Folder + "/missing.ini").Count, 0);
}

} // namespace
