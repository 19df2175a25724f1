// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/HelperProtocol.h"

#include <charconv>
#include <limits>

namespace HelperProtocol {

namespace {

constexpr std::string_view kReady = "ready";
constexpr std::string_view kError = "error";
constexpr std::string_view kStats = "stats";
constexpr std::string_view kEnd = "end";

std::string Counted(std::string_view word, const TCounters& c)
{
    return std::string(word) + " " + std::to_string(c.Received) + " " + std::to_string(c.Dropped) + " " +
           std::to_string(c.IfDropped);
}

std::string Texted(std::string_view word, std::string_view text)
{
    std::string line = std::string(word) + " ";
    line.append(text);
    for (std::size_t i = word.size() + 1; i < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    return line + "\n";
}

// A decimal number as Format writes it: digits only, no sign, no leading
// zero, within the type.
template <typename T>
bool Number(std::string_view text, T& value)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The fields after the word, separated by single spaces.
std::vector<std::string_view> Fields(std::string_view rest)
{
    std::vector<std::string_view> out;
    for (;;) {
        const auto space = rest.find(' ');
        out.push_back(rest.substr(0, space));
        if (space == std::string_view::npos)
            return out;
        rest.remove_prefix(space + 1);
    }
}

} // namespace

std::vector<std::string> Arguments(const TLiveCaptureOptions& Options)
{
    return {
        std::string(OptionAdapter), Options.Adapter,
        std::string(OptionSnapLen), std::to_string(Options.SnapLen),
        std::string(OptionPromiscuous), Options.Promiscuous ? "1" : "0",
        std::string(OptionTimeOut), std::to_string(Options.ReadTimeOut),
        std::string(OptionBuffer), std::to_string(Options.BufferSize),
        std::string(OptionFilter), Options.Filter,
        std::string(OptionStatusFd), std::to_string(StatusFd),
    };
}

std::string FormatReady(const TCounters& Counters) { return Counted(kReady, Counters) + "\n"; }

std::string FormatStats(const TCounters& Counters, std::uint64_t Answered)
{
    return Counted(kStats, Counters) + " " + std::to_string(Answered) + "\n";
}

std::string FormatError(std::string_view Text) { return Texted(kError, Text); }

std::string FormatEnd(std::string_view Text) { return Texted(kEnd, Text); }

std::string Format(const TMessage& Message)
{
    switch (Message.Kind) {
    case TMessageKind::Ready: return FormatReady(Message.Counters);
    case TMessageKind::Stats: return FormatStats(Message.Counters, Message.Answered);
    case TMessageKind::Error: return FormatError(Message.Text);
    case TMessageKind::End: return FormatEnd(Message.Text);
    }
    return {};
}

std::optional<TMessage> Parse(std::string_view Line)
{
    if (Line.size() > MaxLineLength)
        return std::nullopt;
    const auto space = Line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view word = Line.substr(0, space);
    const std::string_view rest = Line.substr(space + 1);
    TMessage message;
    if (word == kError || word == kEnd) {
        if (rest.find_first_of("\r\n") != std::string_view::npos)
            return std::nullopt;
        message.Kind = word == kError ? TMessageKind::Error : TMessageKind::End;
        message.Text = std::string(rest);
        return message;
    }
    if (word != kReady && word != kStats)
        return std::nullopt;
    message.Kind = word == kReady ? TMessageKind::Ready : TMessageKind::Stats;
    const auto fields = Fields(rest);
    if (fields.size() != (message.Kind == TMessageKind::Ready ? 3u : 4u))
        return std::nullopt;
    if (!Number(fields[0], message.Counters.Received) || !Number(fields[1], message.Counters.Dropped) ||
        !Number(fields[2], message.Counters.IfDropped))
        return std::nullopt;
    if (message.Kind == TMessageKind::Stats && !Number(fields[3], message.Answered))
        return std::nullopt;
    return message;
}

} // namespace HelperProtocol
