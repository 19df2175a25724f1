// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What varno-capture and its starter say to each other. The starter runs the
// helper with the options below and reads the packets from its standard
// output; the helper reports on the status descriptor, one message a line,
// and answers each request byte read on its standard input:
//
//   ready R D I        the capture is open; libpcap's counters (received,
//                      dropped by the kernel, dropped by the adapter)
//   error TEXT         it could not be opened; the helper ends
//   stats R D I N      the counters, at least once per read time-out, at the
//                      end, and at once for every request (N: how many
//                      requests were answered so far)
//   end TEXT           the capture ended by itself, in libpcap's words
//
// Both sides build and read these through this header alone, so that the
// two programs cannot drift apart: a line that is not exactly one of these
// messages is refused, not guessed at.

#include "capture/LiveCapture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HelperProtocol {

// The options, in the order the starter passes them.
inline constexpr std::string_view OptionAdapter = "--adapter";
inline constexpr std::string_view OptionSnapLen = "--snaplen";
inline constexpr std::string_view OptionPromiscuous = "--promisc";
inline constexpr std::string_view OptionTimeOut = "--timeout";
inline constexpr std::string_view OptionBuffer = "--buffer";
inline constexpr std::string_view OptionFilter = "--filter";
inline constexpr std::string_view OptionStatusFd = "--status-fd";

// The descriptor the starter hands the helper for its reports.
inline constexpr int StatusFd = 3;
// The request for the counters, one byte on the helper's standard input.
inline constexpr char CountersRequest = 's';
// No message is longer: a run of bytes without a line end beyond this is
// no message of the helper's.
inline constexpr std::size_t MaxLineLength = 64 * 1024;

// The helper's command line for Options (without the program itself),
// reporting on StatusFd.
std::vector<std::string> Arguments(const TLiveCaptureOptions& Options);

enum class TMessageKind { Ready, Error, Stats, End };

struct TCounters {
    std::uint32_t Received = 0;
    std::uint32_t Dropped = 0;
    std::uint32_t IfDropped = 0;
    bool operator==(const TCounters&) const = default;
};

struct TMessage {
    TMessageKind Kind = TMessageKind::Ready;
    TCounters Counters;           // Ready, Stats
    std::uint64_t Answered = 0;   // Stats
    std::string Text;             // Error, End
    bool operator==(const TMessage&) const = default;
};

// One message as a line, with its line end. Line ends inside a text become
// spaces, so that a text (libpcap's, or a name from the command line) is
// always one message.
std::string FormatReady(const TCounters& Counters);
std::string FormatStats(const TCounters& Counters, std::uint64_t Answered);
std::string FormatError(std::string_view Text);
std::string FormatEnd(std::string_view Text);
std::string Format(const TMessage& Message);

// One line without its line end; nothing when it is not a message.
std::optional<TMessage> Parse(std::string_view Line);

} // namespace HelperProtocol
