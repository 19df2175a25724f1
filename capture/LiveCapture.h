// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Opening a live adapter: the steps that need capture privileges, and the
// filter, which is set once they are given up. Only varno-capture runs them;
// everything else reads what it captures.

#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstddef>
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
// The kernel's capture buffer is memory that no memory limit of the user's
// sees: no more than the tray asks for (room for some 200,000 packets at its
// snapshot length).
constexpr int MaxCaptureBufferSize = 32 * 1024 * 1024;
constexpr std::size_t MaxCaptureFilterLength = 65536;
// Captures one user may have open at a time, for the same reason.
constexpr int MaxCapturesPerUser = 4;

// Opens the adapter named in Options, with the privileges the caller holds:
// accepts only a network interface of this machine or "any" (checked before
// libpcap is asked for anything, so that none of its other capture sources
// is ever opened), applies the snapshot length, promiscuous mode, read
// time-out and buffer size, accepts only the link types that can be counted
// (CountableLinkType) and makes reads non-blocking. No filter yet: until
// ApplyCaptureFilter the capture takes every packet. Null on failure, with
// the reason in Error: libpcap's text, followed by how to grant the
// privileges when they are missing (naming ProgramPath), or
// "Snoop Error: ..." for the component's own refusals.
pcap_t* ActivateLiveCapture(const TLiveCaptureOptions& Options, const std::string& ProgramPath, std::string& Error);

// Compiles Options.Filter for the adapter's netmask and installs it. Needs
// no privileges. False with libpcap's text in Error.
bool ApplyCaptureFilter(pcap_t* Handle, const TLiveCaptureOptions& Options, std::string& Error);

// The remedy appended to libpcap's text when capturing is not permitted.
std::string CapturePermissionHint(const std::string& ProgramPath);

// Whether User may hold one more capture, counting every packet socket of
// User's in this network namespace but the Own ones the caller already
// holds: each holds a kernel buffer. False, with the reason in Error, at
// MaxCapturesPerUser, or when the sockets cannot be counted.
bool CaptureCountAllows(uid_t User, int Own, std::string& Error);
