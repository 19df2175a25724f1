// SPDX-License-Identifier: GPL-3.0-or-later
// A timer in a program without an event loop, as the command-line tools
// run the traffic component: nothing ticks by itself, nothing needs Qt.

#include "platform/MainLoop.h"
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(LoopFreeTimer, KeepsItsSettingsAndTicksOnlyWhenAsked)
{
    ASSERT_EQ(MainLoop(), nullptr) << "this program installs no loop";
    TTimer timer;
    int ticks = 0;
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++ticks;
    };
    timer.SetInterval(5);
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks, 0);
    timer.Tick();
    EXPECT_EQ(ticks, 1);
    timer.SetEnabled(false);
    EXPECT_FALSE(timer.Enabled());
}

} // namespace
