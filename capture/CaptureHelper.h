// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading side of varno-capture. A live capture needs privileges that a
// desktop program must not hold, so the capture component starts the helper
// (which alone may hold them), and reads the packets it streams with
// libpcap's own savefile reader.

#include "capture/LiveCapture.h"
#include "capture/Snoop.h"

#include <pcap/pcap.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The folder of varno-capture, with a trailing "/": that of the running
// program in a build tree, the installed helper folder of an installed one
// (ProgramFiles), unless set otherwise.
std::string CaptureHelperDir();
void SetCaptureHelperDir(const std::string& dir);
// Where the helper is looked for: CaptureHelperDir() + "varno-capture".
std::string CaptureHelperPath();

class TCaptureHelper {
public:
    ~TCaptureHelper();
    TCaptureHelper(const TCaptureHelper&) = delete;
    TCaptureHelper& operator=(const TCaptureHelper&) = delete;

    // Starts the helper on Options, without a shell and with an empty
    // environment, and waits until it has the adapter open. Null on failure,
    // with the text for LastError in Error; the helper is then gone.
    static std::shared_ptr<TCaptureHelper> Start(const TLiveCaptureOptions& Options, std::string& Error);

    // Reads the helper's packets. pcap_close of it ends the helper (SIGTERM)
    // and waits for it.
    pcap_t* Handle() const { return FHandle; }
    pid_t Pid() const { return FPid; }

    // Reader thread: true when the next packet, or the end of the stream,
    // can be read without waiting; waits up to WaitMs for one. Takes in the
    // helper's reports meanwhile.
    bool WaitForPacket(int WaitMs);
    // Reader thread: asked while a read waits for the rest of a record, so
    // that a stop request ends the wait.
    void SetStopCheck(std::function<bool()> StopRequested) { FStopRequested = std::move(StopRequested); }
    // Reader thread, after the stream ended: why the capture ended, as the
    // helper reported it (libpcap's text), or how the helper ended.
    std::string EndReason();

    // libpcap's counters, asked of the helper now; the last ones it sent
    // when it does not answer in time. False when it never sent any.
    bool Counters(TSnoopStats& Result);

private:
    TCaptureHelper() = default;

    static ssize_t CookieRead(void* Cookie, char* Buffer, std::size_t Size);
    static int CookieClose(void* Cookie);
    ssize_t ReadStream(char* Buffer, std::size_t Size);
    // Bytes of the stream read from the pipe that libpcap has yet to take.
    std::size_t Buffered() const;

    // Reads what the status channel holds (waiting up to WaitMs for more)
    // and takes in its lines. Called with FStatusMutex held. False at its
    // end.
    bool ReadStatus(int WaitMs);
    void TakeStatusLine(const std::string& Line);
    // Ends the helper and waits for it; closes every descriptor.
    void Finish();
    // Waits up to WaitMs for the helper to end; true once reaped.
    bool Reap(int WaitMs);
    std::string ExitText() const;

    pid_t FPid = -1;
    bool FReaped = false;
    int FExitStatus = 0;
    std::mutex FReapMutex;

    int FDataFd = -1;    // the packet stream
    int FStatusFd = -1;  // the helper's reports
    int FControlFd = -1; // requests to the helper
    pcap_t* FHandle = nullptr;
    FILE* FStream = nullptr; // the stream FHandle reads; owned by it
    std::function<bool()> FStopRequested;
    bool FStreamEnded = false;

    std::mutex FStatusMutex;
    std::string FStatusText; // a report not yet complete
    bool FStatusEnded = false;
    bool FHaveCounters = false;
    TSnoopStats FCounters;
    unsigned long long FRequested = 0, FAnswered = 0;
    std::string FEndReason;
};
