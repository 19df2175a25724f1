// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The event loop that runs the main thread's timers, as an interface: the
// tray's loop is Qt's (platform/QtMainThread.h installs it), the
// command-line tools have none. Code below the user interface keeps its
// timers through TTimer (platform/Timer.h) and so needs no Qt.

#include <functional>
#include <memory>

// One repeating timer of the loop.
class TLoopTimer {
public:
    virtual ~TLoopTimer() = default;
    // (Re)starts: OnTimeout runs every Milliseconds from now on.
    virtual void Start(int Milliseconds) = 0;
    virtual void Stop() = 0;
};

class TMainLoop {
public:
    virtual ~TMainLoop() = default;
    // A stopped timer whose timeouts run OnTimeout on the main thread.
    virtual std::unique_ptr<TLoopTimer> NewTimer(std::function<void()> OnTimeout) = 0;
};

// The loop for timers started from now on; nullptr for none. The caller
// keeps it alive as long as timers use it: the tray's lives until exit.
void SetMainLoop(TMainLoop* Loop);
TMainLoop* MainLoop();
