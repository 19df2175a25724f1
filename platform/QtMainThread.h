// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Connects the main thread's work to the Qt event loop of the calling (main)
// thread: calls that worker threads hand over with platform/Threads.h, and
// the timers of platform/Timer.h. Needs a QCoreApplication; call once after
// creating it.

void InstallQtMainThread();
