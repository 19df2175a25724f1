// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which capture adapters the tray cannot count, as far as libpcap tells: the
// configuration dialog marks them so that the user does not pick one. And how
// a capture that failed on an adapter is reported.

#include <map>
#include <string>
#include <vector>

// For those of Names that cannot be counted, why: "not up" (libpcap does not
// list it as up), "other link type" (libpcap captures it with a link type
// that is not counted, capture/LinkTypes.h) or "not found" (libpcap does not
// list it now). A name without an entry can be counted. Nothing is opened,
// so no privileges are needed. Empty when libpcap cannot list the adapters
// at all.
std::map<std::string, std::string> UncountableAdapters(const std::vector<std::string>& Names);

// A capture failure as the tray reports it: the capture's text Error, then
// libpcap's Reason when there is one of its own, then the Adapter it
// concerns unless the text names it already.
std::string CaptureFailureReport(std::string Error, const std::string& Reason, const std::string& Adapter);
