// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Application.h"

#include "platform/Printable.h"
#include "platform/SysUtils.h"

#include <atomic>
#include <cstdio>

namespace {
// The flag lives at namespace scope and is atomic because reader threads test it while the main
// thread sets it.
std::atomic<bool> g_terminated{false};
}

TApplication& Application()
{
    // The function-local static is built on the first call; C++ makes that initialisation
    // thread-safe.
    static TApplication app;
    return app;
}

bool TApplication::Terminated() const { return g_terminated.load(std::memory_order_acquire); }

void TApplication::Terminate()
{
    g_terminated.store(true, std::memory_order_release);
    // The flag is set before the hook runs, so the hook already sees Terminated() true.
    if (quitHook_)
        quitHook_();
}

void TApplication::ResetTerminated() { g_terminated.store(false, std::memory_order_release); }

void TApplication::ShowException(const std::exception& e)
{
    // Errors quote what files hold; the whole text is shown, its line breaks
    // kept and any other control masked.
    const std::string text = PrintableText(ExceptionText(e), TLineBreaks::Keep);
    // An installed handler receives the title and the masked text; without one, both go to
    // standard error.
    if (errorHandler_)
        errorHandler_(Title, text);
    else
        std::fprintf(stderr, "%s: %s\n", Title.c_str(), text.c_str());
}

void TApplication::ShowMessage(const std::string& message)
{
    // Messages quote files and what they hold, as errors do.
    const std::string text = PrintableText(message, TLineBreaks::Keep);
    if (messageHandler_)
        messageHandler_(Title, text);
    else
        std::fprintf(stderr, "%s: %s\n", Title.c_str(), text.c_str());
}

void TApplication::HandleExceptions(const std::function<void()>& fn)
{
    try {
        // Only exceptions derived from std::exception are caught; others propagate to the caller.
        fn();
    } catch (const std::exception& e) {
        ShowException(e);
    }
}

void TApplication::SetErrorHandler(MessageHandler handler) { errorHandler_ = std::move(handler); }
void TApplication::SetMessageHandler(MessageHandler handler) { messageHandler_ = std::move(handler); }
void TApplication::SetQuitHook(std::function<void()> hook) { quitHook_ = std::move(hook); }
