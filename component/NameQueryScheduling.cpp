// SPDX-License-Identifier: GPL-3.0-or-later
// Name queries: addresses wait in NameQueryQueue; once a second, while
// NameResolution is on, the timer starts query threads for them in queue
// order, never more than MaximumNameQueryThreads at a time; a query's
// answers fill the empty names of the host's node and, with
// LoadAndSaveIPNames, go to the node names file.

#include "component/VarnoComponent.h"

#include "component/VarnoState.h"

void TVarno::tNameQueryTimer_Timer(TObject* /*Sender*/)
{
    TTimer& timer = *F->tNameQueryTimer;
    timer.SetEnabled(false);
    struct TEnableAgain {
        TTimer& Timer;
        ~TEnableAgain() { Timer.SetEnabled(true); }
    } enableAgain{timer};

    while (F->RunningNameQueries < MaximumNameQueryThreads && !NameQueryQueue.empty()) {
        ++F->RunningNameQueries;
        auto thread = std::make_unique<TNameQueryThread>(NameQueryQueue.front());
        thread->OnSuccess = [this](TObject* Sender, const std::string& IPAddress, const std::string& IPName,
                                   const std::string& UNCName, const std::string& MacAddress) {
            NameQueryThreadSuccess(Sender, IPAddress, IPName, UNCName, MacAddress);
        };
        thread->OnTerminate = [this](TObject* Sender) { NameQueryThreadTerminate(Sender); };
        thread->Token = F->NameQueryToken;
        // The operating-system thread comes to life in Resume. Should that
        // fail, the unstarted object goes and its address stays first in the
        // queue; the address leaves the queue only with a running thread.
        thread->Resume();
        // The thread frees itself when it ends.
        thread.release();
        NameQueryQueue.pop_front();
    }
}

void TVarno::NameQueryThreadTerminate(TObject* /*Sender*/) { --F->RunningNameQueries; }

void TVarno::NameQueryThreadSuccess(TObject* /*Sender*/, const std::string& IPAddress, const std::string& IPName,
                                    const std::string& UNCName, const std::string& MacAddress)
{
    const int i = FindTerminatingNode(IPAddress);
    if (i < 0)
        return;
    TTerminatingNode* node = F->NodeList[std::size_t(i)].get();
    // A name the node already has is kept.
    if (node->IPName().empty())
        node->SetIPName(IPName);
    if (node->UNCName().empty())
        node->SetUNCName(UNCName);
    if (node->MacAddress().empty())
        node->SetMacAddress(MacAddress);
    if (LoadAndSaveIPNames)
        SaveNodeNames(node);
}
