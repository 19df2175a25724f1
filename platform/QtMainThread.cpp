// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/QtMainThread.h"

#include "platform/MainLoop.h"
#include "platform/Threads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <atomic>

namespace {

class TQtLoopTimer : public TLoopTimer {
public:
    explicit TQtLoopTimer(std::function<void()> OnTimeout)
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&FTimer, &QTimer::timeout, std::move(OnTimeout));
    }
    void Start(int Milliseconds) override { FTimer.start(Milliseconds); }
    void Stop() override { FTimer.stop(); }

private:
    QTimer FTimer;
};

class TQtMainLoop : public TMainLoop {
public:
    std::unique_ptr<TLoopTimer> NewTimer(std::function<void()> OnTimeout) override
    {
        return std::make_unique<TQtLoopTimer>(std::move(OnTimeout));
    }
};

} // namespace

void InstallQtMainThread()
{
    // These statics are shared by the whole process, so a second call registers the same loop and
    // flag again.
    static std::atomic<bool> queued{false};
    static TQtMainLoop loop;
    SetMainLoop(&loop);
    MainThread::Init();
    QObject* target = QCoreApplication::instance();
    // The hook may run on any thread. Only the first wake since the last drain queues a call to
    // the application object's thread; later wakes return at once.
    MainThread::SetWakeHook([target] {
        // One queued call drains everything posted before it runs.
        if (queued.exchange(true))
            return;
        QMetaObject::invokeMethod(
            target,
            [] {
                // The flag is cleared before draining, so a call posted while ProcessPending runs
                // queues a fresh drain rather than waiting unseen.
                queued.store(false);
                MainThread::ProcessPending();
            },
            Qt::QueuedConnection);
    });
    // Calls posted before the hook was set had no wake, so they are drained here.
    MainThread::ProcessPending();
}
