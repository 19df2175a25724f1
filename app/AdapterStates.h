#pragma once
// Which capture adapters the tray cannot count, as far as libpcap tells: the
// configuration dialog marks them so that the user does not pick one.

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
