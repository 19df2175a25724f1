// SPDX-License-Identifier: GPL-3.0-or-later
// Lists the capture adapters as "index<TAB>name<TAB>description", one a line,
// in the order (and with the index) that the settings' "Adaptor Index" uses.

#include "capture/CaptureHelper.h"
#include "capture/Snoop.h"
#include "platform/Application.h"
#include "platform/Printable.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main()
{
    Application().Title = "varno-adapters";
    // A failed enumeration is reported through the application's message;
    // keep it for the explanation below.
    std::string enumerationError;
    Application().SetMessageHandler(
        [&](const std::string&, const std::string& text) { enumerationError = text; });

    TSnoop snoop;
    const auto& names = snoop.AdapterNames();
    const auto& descriptions = snoop.AdapterDescriptions();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string description = i < descriptions.size() ? descriptions[i] : std::string();
        // Masked: a tab inside would shift the columns, an escape sequence
        // would reach the terminal.
        std::printf("%zu\t%s\t%s\n", i, PrintableText(names[i]).c_str(), PrintableText(description).c_str());
    }
    if (!names.empty())
        return 0;

    if (!enumerationError.empty())
        std::fprintf(stderr, "varno-adapters: cannot list the capture adapters: %s\n",
                     PrintableText(enumerationError).c_str());
    else
        std::fprintf(stderr, "varno-adapters: no capture adapters found.\n");
    if (geteuid() != 0)
        std::fprintf(stderr,
                     "Capturing runs in varno-capture, beside this program; it needs root, or the\n"
                     "capabilities cap_net_raw and cap_net_admin:\n"
                     "  sudo setcap cap_net_raw,cap_net_admin=eip %svarno-capture\n",
                     CaptureHelperDir().c_str());
    return 1;
}
