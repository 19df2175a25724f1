// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Texts from files, from the shared block and from errors, made safe to
// show: on a terminal a control character or a stray byte could move the
// cursor, recolour or retitle the window, or hide what follows; in a
// spreadsheet a cell that begins like a formula is run as one. Every output
// of such texts (terminal, JSON, CSV, tab-separated copies, Prometheus
// labels) masks them here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the UTF-8 character that starts at text[pos]; returns its length,
// or 0 when the bytes there are not one (a stray continuation byte, a
// character cut short, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t Utf8CharAt(std::string_view text, std::size_t pos, std::uint32_t& code);

// C0 controls, DEL and C1 controls (U+0080 to U+009F): what no output
// passes as it is.
bool IsControlCharacter(std::uint32_t code);

enum class TLineBreaks { Mask, Keep };

// The text with every C0 control, DEL, C1 control (U+0080 to U+009F) and
// every byte that is not part of valid UTF-8 replaced by one '?'; other
// characters, "Café" say, stay as they are. With TLineBreaks::Keep a line
// feed, alone or after a carriage return, stays a line break. When width is
// given it receives the number of characters of the result, line breaks not
// counted.
std::string PrintableText(std::string_view text, TLineBreaks lineBreaks = TLineBreaks::Mask,
                          std::size_t* width = nullptr);

// A JSON string literal of the text, quotes included. Controls (C0, DEL and
// C1) are escaped as \uXXXX, so the text stays whole yet cannot drive a
// terminal that shows the JSON; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// A text cell for a spreadsheet (CSV, a tab-separated copy): masked as
// PrintableText, so no tab, line break or escape gets through, and when it
// begins with '=', '+', '-' or '@', which a spreadsheet reads as the start
// of a formula (=HYPERLINK(...) runs when opened), with an apostrophe
// before it, which keeps it text. Only texts go through here: numbers are
// written as they are and stay numbers.
std::string SpreadsheetText(std::string_view text);

// SpreadsheetText as a CSV field (RFC 4180): in double quotes, inner ones
// doubled, when it holds a comma or a double quote.
std::string CsvField(std::string_view text);
