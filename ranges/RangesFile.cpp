// SPDX-License-Identifier: GPL-3.0-or-later
#include "ranges/RangesFile.h"

#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

namespace {

// Shared by ReadTexts and the key filter of ReadRangesFile, so the key that ends the list is
// always one the snapshot keeps.
const char* const DisplayNameKey = "Display Name";

// Serves both file types, since it only calls ReadString(section, key, default) on them.
template <typename TFile>
bool ReadTexts(const TFile& File, int Number, TRangeTexts& Texts)
{
    const std::string section = RangeSectionName(Number);
    Texts.DisplayName = File.ReadString(section, DisplayNameKey, "");
    // Returns before reading the other keys, so those fields of Texts keep whatever the previous
    // section left in them.
    if (Texts.DisplayName.empty())
        return false;
    Texts.SourceIPs = File.ReadString(section, "Source IPs", "");
    Texts.DestIPs = File.ReadString(section, "Dest IPs", "");
    Texts.SourcePorts = File.ReadString(section, "Source Ports", "");
    Texts.DestPorts = File.ReadString(section, "Dest Ports", "");
    Texts.MonthlyQuota = File.ReadString(section, "Monthly Quota", "");
    Texts.QuotaStartDay = File.ReadString(section, "Quota Start Day", "");
    return true;
}

} // namespace

std::string RangeSectionName(int Number) { return "Range " + std::to_string(Number); }

bool ReadRangeTexts(const TIniFile& File, int Number, TRangeTexts& Texts) { return ReadTexts(File, Number, Texts); }

bool ReadRangeTexts(const TIniSnapshot& File, int Number, TRangeTexts& Texts)
{
    return ReadTexts(File, Number, Texts);
}

TIniSnapshot ReadRangesFile(const std::string& FileName)
{
    // Kept for the message: the exception names the file and the reason that ReadIniFileText gave.
    std::string text, problem;
    if (!ReadIniFileText(FileName, text, problem))
        throw Exception("Cannot read " + FileName + ": " + problem);
    // Only the keys of ranges are kept: a file crowded with others costs
    // nothing more.
    return TIniSnapshot::FromText(text, {DisplayNameKey, "Source IPs", "Dest IPs", "Source Ports", "Dest Ports",
                                         "Monthly Quota", "Quota Start Day"});
}

int LoadRangesFile(const std::string& FileName, const std::string& LocalIP, const TRangeLoaded& OnRange,
                   int MaxCount)
{
    // Read and parsed once: a file of thousands of sections costs one pass,
    // not one pass per key.
    return LoadRangesFile(ReadRangesFile(FileName), LocalIP, OnRange, MaxCount);
}

// Ranges are numbered from 1 without gaps, and the first section that is missing or has no name
// ends the list. A negative MaxCount sets no limit.
int LoadRangesFile(const TIniSnapshot& file, const std::string& LocalIP, const TRangeLoaded& OnRange, int MaxCount)
{
    int count = 0;
    TRangeTexts texts;
    // MaxCount is tested first, so section MaxCount + 1 is never read.
    while ((MaxCount < 0 || count < MaxCount) && ReadTexts(file, count + 1, texts)) {
        // Building the rule may raise. That happens before count moves, and the rules already
        // handed to OnRange stay with it.
        auto rule = std::make_unique<TAllowRange>(texts.DisplayName, texts.SourceIPs, texts.DestIPs,
                                                  texts.SourcePorts, texts.DestPorts, LocalIP);
        // Incremented before the call, so OnRange receives the 1-based number of the section it
        // read. Without a handler the rule is still counted and is destroyed here.
        ++count;
        if (OnRange)
            OnRange(count, texts, std::move(rule));
    }
    return count;
}
