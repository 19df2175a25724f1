// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Printable.h"

#include <cstdio>

bool IsControlCharacter(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

std::size_t Utf8CharAt(std::string_view text, std::size_t pos, std::uint32_t& code)
{
    // The caller must pass pos below text.size(), because this byte is read without a bounds
    // check; every loop in this file stops at the end of the text, so it keeps to that.
    const auto b0 = std::uint8_t(text[pos]);
    std::size_t len;
    std::uint32_t min;
    if (b0 < 0x80) {
        code = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // Each lead byte keeps only its payload bits, and min is the smallest code point that
        // needs this length, so an overlong form fails the check further down: C0 80 decodes to 0,
        // which is below 0x80, and gives 0.
        len = 2, code = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, code = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, code = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text, such as a lone trailing C3, gives 0.
    if (pos + len > text.size())
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = std::uint8_t(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return len;
}

std::string PrintableText(std::string_view text, TLineBreaks lineBreaks, std::size_t* width)
{
    std::string out;
    out.reserve(text.size());
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::uint32_t code = 0;
        const std::size_t len = Utf8CharAt(text, pos, code);
        // Only "\r\n" keeps its carriage return; a lone '\r' falls through and is masked as a
        // control. Line breaks skip the character count.
        if (lineBreaks == TLineBreaks::Keep && (code == '\n' || (code == '\r' && text.substr(pos, 2) == "\r\n"))) {
            const std::size_t n = code == '\r' ? 2 : 1;
            out.append(text.substr(pos, n));
            pos += n;
            continue;
        }
        if (len == 0 || IsControlCharacter(code)) {
            out += '?';
            pos += len ? len : 1;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
        ++characters;
    }
    if (width)
        *width = characters;
    return out;
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        std::uint32_t code = 0;
        const std::size_t len = Utf8CharAt(text, pos, code);
        // Each byte that does not start a valid character becomes its own U+FFFD escape, and
        // decoding resumes at the next byte.
        if (len == 0) {
            out += "\\ufffd";
            ++pos;
            continue;
        }
        if (code == '"' || code == '\\') {
            out += '\\';
            out += char(code);
        } else if (IsControlCharacter(code)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(code));
            out += buf;
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out + "\"";
}

std::string SpreadsheetText(std::string_view text)
{
    std::string out = PrintableText(text);
    // Masking runs first, so a leading control is already '?' and cannot hide a formula sign
    // behind it.
    if (!out.empty() && (out[0] == '=' || out[0] == '+' || out[0] == '-' || out[0] == '@'))
        out.insert(out.begin(), '\'');
    return out;
}

std::string CsvField(std::string_view text)
{
    const std::string cell = SpreadsheetText(text);
    // Masking has already removed line breaks, so only a comma or a quote forces quoting; the
    // apostrophe prefix alone does not.
    if (cell.find_first_of(",\"") == std::string::npos)
        return cell;
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}
