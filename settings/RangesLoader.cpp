// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/RangesLoader.h"

#include "history/Quota.h"
#include "platform/IniFiles.h"
#include "platform/Printable.h"
#include "platform/SysUtils.h"
#include "sharedmap/SharedMemoryMap.h"

namespace {

// The number of records in the shared block, which caps how many ranges are loaded.
constexpr int Records = TVarnoTraySharedMemoryMap::RecordCount;

// The quota of one range, into Load.
void ReadQuota(int Number, const TRangeTexts& Texts, TRangesLoad& Load)
{
    // A range without a quota text yields neither a quota nor a problem line.
    if (Texts.MonthlyQuota.empty())
        return;
    std::string problem;
    const auto bytes = ParseQuotaSize(Texts.MonthlyQuota, &problem);
    // The start day is parsed only when the size parsed, so problem holds the first error, and
    // bytes tells the message which key it belongs to.
    const auto day = bytes ? ParseQuotaStartDay(Texts.QuotaStartDay, &problem) : std::nullopt;
    if (bytes && day)
        Load.Quotas.push_back({Number, Texts.DisplayName, {*bytes, *day}});
    else
        Load.QuotaProblems.push_back("Range " + std::to_string(Number) + " \"" + PrintableText(Texts.DisplayName)
                                     + "\": " + (bytes ? "Quota Start Day " : "Monthly Quota ")
                                     + PrintableText(problem));
}

// Reads section Records + 1 only when loading stopped exactly at the cap. A file that ended
// earlier gives false without a read.
bool MoreThanRecords(const TIniSnapshot& File, int Count)
{
    TRangeTexts next;
    return Count == Records && ReadRangeTexts(File, Records + 1, next);
}

} // namespace

TRangesLoad LoadRanges(const std::string& FileName, const std::string& LocalIP, const TRangeLoaded& OnRange)
{
    const TIniSnapshot file = ReadRangesFile(FileName);
    TRangesLoad load;
    // Ranges past the block's last record are not loaded, so nothing is
    // ever written outside it.
    load.Count = LoadRangesFile(
        file, LocalIP,
        [&](int number, const TRangeTexts& texts, std::unique_ptr<TAllowRange> rule) {
            // The rule goes to OnRange before its quota is read, so an unreadable quota still
            // leaves the range loaded, with a line in QuotaProblems.
            if (OnRange)
                OnRange(number, texts, std::move(rule));
            ReadQuota(number, texts, load);
        },
        Records);
    load.MoreThanRecords = MoreThanRecords(file, load.Count);
    return load;
}

// Any read failure is caught and yields an empty load.
TRangesLoad ReadRangeQuotas(const std::string& FileName)
{
    TRangesLoad load;
    TIniSnapshot file;
    try {
        file = ReadRangesFile(FileName);
    } catch (const Exception&) {
        return load;
    }
    TRangeTexts texts;
    // The same walk as LoadRangesFile, capped at Records, without building rules. ++load.Count
    // hands ReadQuota the 1-based number of the section just read.
    while (load.Count < Records && ReadRangeTexts(file, load.Count + 1, texts))
        ReadQuota(++load.Count, texts, load);
    load.MoreThanRecords = MoreThanRecords(file, load.Count);
    return load;
}
