// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs a given function as the thread body and passes the thread to it, so the body can call
// Synchronize and read Terminated; the using line opens the protected Synchronize to the body.
class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void(LambdaThread&)> body) : body_(std::move(body)) {}
    using TThread::Synchronize;

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(LambdaThread&)> body_;
};

// A hundred hand-overs must each run on the main thread, in the order the worker made them.
TEST(Threads, SynchronizeRunsOnTheMainThreadInOrder)
{
    const auto mainId = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnMain = true;
    LambdaThread t([&](LambdaThread& self) {
        for (int i = 0; i < 100; ++i)
            self.Synchronize([&, i] {
                // Once any call runs off the main thread this stays false.
                allOnMain = allOnMain && std::this_thread::get_id() == mainId;
                order.push_back(i);
            });
    });
    bool terminatedOnMain = false;
    t.OnTerminate = [&](TObject*) { terminatedOnMain = std::this_thread::get_id() == mainId; };
    t.Resume();
    t.WaitFor(); // serves the hand-overs while it waits
    // ASSERT rather than EXPECT, so the index loop below never reads past the end.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_TRUE(allOnMain);
    EXPECT_TRUE(terminatedOnMain);
    EXPECT_TRUE(t.Finished());
}

TEST(Threads, ExceptionOnTheMainThreadReturnsToTheCaller)
{
    std::string caught;
    LambdaThread t([&](LambdaThread& self) {
        try {
            // An exception thrown by the handed-over call comes back out of Synchronize in the
            // worker, where the body can catch it.
            self.Synchronize([] { throw EConvertError("boom"); });
        } catch (const EConvertError& e) {
            caught = e.Message();
        }
        // Left uncaught, this one ends the body and is kept as FatalException for the owner to
        // rethrow.
        self.Synchronize([] { throw Exception("ends the body"); });
    });
    t.Resume();
    t.WaitFor();
    EXPECT_EQ(caught, "boom");
    ASSERT_TRUE(t.FatalException());
    try {
        std::rethrow_exception(t.FatalException());
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "ends the body");
    }
}

TEST(Threads, TerminateRequestAndDestructorStopTheBody)
{
    std::atomic<int> loops{0};
    // Each loop hands over an empty call, so destroying the thread has to cope with a Synchronize
    // that is pending while it waits.
    auto t = std::make_unique<LambdaThread>([&](LambdaThread& self) {
        while (!self.Terminated()) {
            ++loops;
            self.Synchronize([] {});
        }
    });
    t->Resume();
    // WaitUntil serves the main thread while it polls, for up to 5000 ms; false would mean the
    // body never got going.
    ASSERT_TRUE(MainThread::WaitUntil([&] { return loops.load() > 10; }, 5000));
    t.reset(); // terminates and waits, serving the pending hand-over
    const int after = loops.load();
    // Counts read 20 ms apart must agree, which shows the body stopped rather than merely slowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(loops.load(), after);
}

TEST(Threads, FreeOnTerminateThreadDeletesItselfAfterItsHandler)
{
    // Static so that the destructor of the local struct, which cannot capture, can count.
    static std::atomic<int> destroyed;
    destroyed = 0;
    struct Counted : LambdaThread {
        using LambdaThread::LambdaThread;
        ~Counted() override { ++destroyed; }
    };
    bool ended = false;
    // Never deleted by the test: with FreeOnTerminate set, the thread deletes itself.
    auto* t = new Counted([](LambdaThread&) {});
    t->FreeOnTerminate = true;
    t->OnTerminate = [&](TObject*) { ended = true; };
    t->Resume();
    // Both the handler and the deletion must be seen within 5000 ms.
    ASSERT_TRUE(MainThread::WaitUntil([&] { return ended && destroyed.load() == 1; }, 5000));
}

TEST(Threads, ANeverStartedThreadIsDestroyedQuietly)
{
    bool ran = false;
    {
        // Destroyed without Resume, so the body never runs.
        LambdaThread t([&](LambdaThread&) { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(Threads, WaitUntilGivesUpAtItsTimeOut)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(MainThread::WaitUntil([] { return false; }, 50));
    // WaitUntil must use up its whole time-out before it returns false.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

} // namespace
