// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ranges file as the tray counts it: the sections "Range 1" on (see
// ranges/RangesFile.h), no more than the shared block has records for, each
// with its rule and its monthly quota. The tray's Start loads it here, and
// varno-exporter reads the quotas here, so that both see the same ranges.

#include "history/HistoryRecorder.h"
#include "ranges/RangesFile.h"

#include <string>
#include <vector>

struct TRangesLoad {
    // Ranges loaded, numbered from 1.
    int Count = 0;
    // The file goes on beyond the block's last record; those ranges are not
    // loaded.
    bool MoreThanRecords = false;
    // The ranges whose monthly quota can be read.
    std::vector<THistoryRecorder::TRangeQuota> Quotas;
    // One line for each range whose quota cannot be read, which then has
    // none: Range 3 "Video": Monthly Quota 'lots' is not a size (...)
    std::vector<std::string> QuotaProblems;
};

// Builds each range's rule with LocalIP for the keywords and hands it to
// OnRange at once, as Start wants the rules. A rule that cannot be built
// raises its error (EConvertError), and so does a file that exists but
// cannot be read (Exception "Cannot read <file>: <reason>"); the rules
// handed over before stay with the caller. A missing file holds no ranges.
TRangesLoad LoadRanges(const std::string& FileName, const std::string& LocalIP, const TRangeLoaded& OnRange);

// The texts and quotas only, for a program that shows quotas: no rule is
// built, so no local address is needed and a rule that could not be built
// ends nothing. A file that cannot be read holds no ranges.
TRangesLoad ReadRangeQuotas(const std::string& FileName);
