// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exporter's page in Prometheus's text exposition format (version
// 0.0.4): every metric family with its HELP and TYPE lines, one series per
// named record of the block, labelled with the range's number and name.

#include "exporter/BlockCopy.h"
#include "exporter/QuotaFigures.h"

#include <string>
#include <string_view>
#include <vector>

// The Content-Type of the page.
inline constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value between its double quotes: backslash, double quote and line
// feed escaped as the format asks, every other control character (which
// the format cannot escape, and which would reach the terminal of whoever
// reads the page or the label) masked as '?', and every byte that is not
// part of valid UTF-8 replaced by U+FFFD (Prometheus refuses a whole scrape
// over one such byte).
std::string LabelValue(std::string_view text);

// The page for one copy of the block: varno_up 1 and the series of every
// record with a name, then the quotas (their use only where it is known);
// for a copy that failed, varno_up 0 alone.
std::string MetricsText(const TBlockCopy& Copy, const std::vector<TQuotaFigures>& Quotas);
