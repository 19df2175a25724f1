// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Timer.h"

#include "platform/Application.h"
#include "platform/MainLoop.h"

namespace {

TMainLoop* g_loop = nullptr;

} // namespace

void SetMainLoop(TMainLoop* Loop) { g_loop = Loop; }
TMainLoop* MainLoop() { return g_loop; }

TTimer::TTimer() = default;

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    Update();
}

void TTimer::SetInterval(int milliseconds)
{
    if (milliseconds == interval_)
        return;
    interval_ = milliseconds;
    Update();
}

// The loop timer is made only once the timer should run and a loop is set. Every change stops it
// and starts a full interval again. A disabled timer, or an interval of zero or less, leaves it
// stopped.
void TTimer::Update()
{
    const bool run = enabled_ && interval_ > 0;
    if (!timer_ && run && g_loop)
        timer_ = g_loop->NewTimer([this] { Tick(); });
    if (!timer_)
        return;
    timer_->Stop();
    if (run)
        timer_->Start(interval_);
}

void TTimer::Tick()
{
    // Without a handler a tick does nothing.
    if (OnTimer)
        Application().HandleExceptions([this] { OnTimer(this); });
}
