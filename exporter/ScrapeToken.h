// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exporter's bearer token: what a scrape must send ("Authorization:
// Bearer TOKEN") to read a user's counters, so that other local users of
// the machine cannot. It lives in a file of the user's own (mode 0600),
// made at the first start, which Prometheus reads with credentials_file.

#include <string>
#include <string_view>

// The token file's name, in the folder of the user's settings.
inline constexpr const char* ScrapeTokenFileName = "varno-exporter.token";

// The token in Path, made first when there is no file: 32 random bytes as
// 64 hexadecimal digits and a line feed, written whole under another name
// and then linked into place, so a reader never sees half a token and two
// exporters starting at once agree on one. The folder is made (mode 0700)
// when it is missing. A file that is not the user's own regular file, that
// others may read or write, or that holds no usable token (at least 16
// visible ASCII characters; blanks around it are dropped) is refused:
// raises Exception with the file named and what to do.
std::string LoadOrCreateScrapeToken(const std::string& Path);

// True when the value of an Authorization header carries Token as its
// bearer token ("Bearer" in any letter case, then blanks). The comparison
// takes the same time wherever the first difference lies.
bool AuthorizedBy(std::string_view AuthorizationHeader, std::string_view Token);
