#pragma once
// Opening a live adapter: the steps that need capture privileges. Only
// varno-capture runs them; everything else reads what it captures.

#include <pcap/pcap.h>

#include <string>

struct TLiveCaptureOptions {
    std::string Adapter;
    int SnapLen = 1600;
    bool Promiscuous = true;
    int ReadTimeOut = 100; // milliseconds; 0: none
    int BufferSize = 0;    // bytes; 0: libpcap's default
    std::string Filter;
};

// The bounds varno-capture accepts: a privileged program takes nothing
// unbounded from the user who starts it.
constexpr int MaxCaptureSnapLen = 262144;
constexpr int MaxCaptureReadTimeOut = 60000;
constexpr int MaxCaptureBufferSize = 1 << 30;
constexpr std::size_t MaxCaptureFilterLength = 65536;

// Opens the adapter named in Options among the current devices, applies the
// snapshot length, promiscuous mode, read time-out and buffer size, accepts
// only the link types that can be counted (CountableLinkType), installs the
// filter and makes reads non-blocking. Null on failure, with the reason in
// Error: libpcap's text, followed by how to grant the privileges when they
// are missing (naming ProgramPath), or "Snoop Error: ..." for the
// component's own refusals.
pcap_t* OpenLiveCapture(const TLiveCaptureOptions& Options, const std::string& ProgramPath, std::string& Error);

// The remedy appended to libpcap's text when capturing is not permitted.
std::string CapturePermissionHint(const std::string& ProgramPath);
