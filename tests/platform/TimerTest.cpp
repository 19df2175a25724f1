// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Application.h"
#include "platform/QtMainThread.h"
#include "platform/Threads.h"
#include "platform/Timer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

class TimerTest : public ::testing::Test {
protected:
    // The QCoreApplication and its argc and argv are static, because Qt needs them for as long as
    // the application lives, which here is the whole run.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "timer_test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
        InstallQtMainThread();
    }

    // Runs the event loop until done() or the time-out.
    static bool Spin(const std::function<bool()>& done, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        // Each pass waits at most 10 ms for events, so a condition that turns true is seen soon
        // after.
        while (!done() && clock.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        // Checked once more, so a condition met during the last pass still counts.
        return done();
    }
};

TEST_F(TimerTest, TicksOnlyWhileEnabled)
{
    TTimer timer;
    EXPECT_FALSE(timer.Enabled());
    // A new timer starts off, with an interval of 1000 ms.
    EXPECT_EQ(timer.Interval(), 1000);
    int ticks = 0;
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++ticks;
    };
    timer.SetInterval(10);
    // While the timer is off, 100 ms of the loop must bring no tick, even at a 10 ms interval.
    EXPECT_FALSE(Spin([&] { return ticks > 0; }, 100));
    timer.SetEnabled(true);
    EXPECT_TRUE(Spin([&] { return ticks >= 3; }, 5000));
    timer.SetEnabled(false);
    const int seen = ticks;
    // After disabling, 50 more ms of the loop must add no tick.
    Spin([] { return false; }, 50);
    EXPECT_EQ(ticks, seen);
}

TEST_F(TimerTest, HandlerErrorsGoToTheErrorReport)
{
    std::string reported;
    Application().SetErrorHandler([&](const std::string&, const std::string& text) { reported = text; });
    TTimer timer;
    timer.OnTimer = [](TObject*) { throw Exception("tick failed"); };
    // Tick calls the handler directly, without the loop; its exception must reach the error
    // handler rather than the test.
    timer.Tick();
    EXPECT_EQ(reported, "tick failed");
    // Reset so that later errors are not written to the local reported after it is gone.
    Application().SetErrorHandler(nullptr);
}

TEST_F(TimerTest, PostedCallsRunFromTheEventLoop)
{
    bool ran = false;
    // Posted from a worker thread; the call runs only once this thread spins the loop.
    std::thread worker([&] { MainThread::Post([&] { ran = true; }); });
    worker.join();
    EXPECT_TRUE(Spin([&] { return ran; }, 5000));
}

} // namespace
