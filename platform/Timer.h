// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A timer whose handler runs on the main thread from the program's event
// loop (platform/MainLoop.h). It starts disabled. Enabling a disabled timer
// starts a fresh interval. An exception that leaves the handler goes to the
// application's error report.
//
// In a program without a loop (the command-line tools) a timer keeps its
// settings and never ticks by itself; Tick still runs the handler.

#include "platform/SysUtils.h"

#include <functional>
#include <memory>

class TLoopTimer;

class TTimer : public TObject {
public:
    TTimer();
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    int Interval() const { return interval_; }
    void SetInterval(int milliseconds);

    std::function<void(TObject* sender)> OnTimer;

    // Runs the handler now, as a tick would (for tests and for callers that
    // drive periods by hand).
    void Tick();

private:
    void Update();

    // Made the first time the timer runs, from the loop of that moment.
    std::unique_ptr<TLoopTimer> timer_;
    bool enabled_ = false;
    int interval_ = 1000;
};
