// SPDX-License-Identifier: GPL-3.0-or-later
// The tray's reading of the capture helper's reports on arbitrary lines: a
// line is taken only when it is exactly what the helper writes for the
// message read from it.

#include "capture/HelperProtocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto message = HelperProtocol::Parse(line);
    if (!message)
        return 0;
    const std::string written = HelperProtocol::Format(*message);
    if (written.size() != line.size() + 1 || written.compare(0, line.size(), line) != 0 || written.back() != '\n') {
        std::fprintf(stderr, "helper protocol fuzzer: a line read as a message is not that message as written\n");
        std::abort();
    }
    return 0;
}
