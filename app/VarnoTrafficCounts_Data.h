// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tray program's data module: it owns the tray icon and its menu, the
// traffic analysis component, the history timer and the shared counters
// block, and turns the menu's Start, Stop, Clear All Counts, Configure and
// Exit into work on them.

#include "platform/SysUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;
class TCountersFeed;
class TCountersModel;
class THistoryRecorder;
class TTimer;
class TTraySettingsFile;
class TfVarnoCounters;
class TVarno;
class TVarnoTraySharedMemoryMap;

// Where the data module finds its files. The defaults are the program's own
// (ProgramFiles): the settings file beside the executable in a build tree or
// in the user's folder when installed, the shared block "VarnoTray".
struct TdmOptions {
    std::string SettingsFile;     // default: ProgramFiles().SettingsFile
    // Where a ranges file named without a folder is; default and when
    // empty: ProgramFiles().ConfigDir.
    std::string ConfigDir;
    std::string DefaultRangesFile; // default: ProgramFiles().RangesFile
    std::string MapName = "VarnoTray";
    bool ShowTrayIcon = true;
    std::string HistoryFile;       // default: ProgramFiles().HistoryFile
    // The wall clock of the history, Unix seconds; default: the system's.
    std::function<std::int64_t()> HistoryClock;
    static TdmOptions Defaults();
};

class TdmVarnoTrafficCounts : public TObject {
public:
    // Creates the components, then runs DataModuleCreate; an error that
    // leaves it goes to the application's error report.
    explicit TdmVarnoTrafficCounts(TdmOptions options = TdmOptions::Defaults());
    // Runs DataModuleDestroy, then destroys the components.
    ~TdmVarnoTrafficCounts() override;

    void DataModuleCreate(TObject* Sender);
    void DataModuleDestroy(TObject* Sender);

    void StartMonitoring();
    void StopMonitoring();
    void ClearCounts();
    void LockMapWithRetry();

    void miStartClick(TObject* Sender);
    void miStopClick(TObject* Sender);
    void ClearAllCounts1Click(TObject* Sender);
    void miConfigureClick(TObject* Sender);
    void miExitClick(TObject* Sender);

    void Varno1TCPNetworkTrafficUpdate(TObject* Sender, const std::string& SourceIP, const std::string& DestIP,
                                       int PacketAmount, int DataAmount, int SourcePort, int DestPort,
                                       const std::string& MatchedRanges);
    void Varno1UDPNetworkTrafficUpdate(TObject* Sender, const std::string& SourceIP, const std::string& DestIP,
                                       int PacketAmount, int DataAmount, int SourcePort, int DestPort,
                                       const std::string& MatchedRanges);
    void CountTraffic(const std::string& MatchedRanges, int DataAmount);
    // Closes one counting period. A capture that ended by itself while
    // monitoring (the adapter went away) is noticed here: the tray stops as
    // Stop does and the capture's last error leaves the handler, once.
    void tHistoryTimer(TObject* Sender);

    // The settings file with its keys, defaults and rules.
    TTraySettingsFile Settings() const;
    bool Monitoring() const;

    // The icon's tooltip: PlainToolTip while idle; while monitoring a second
    // line with libpcap's received and dropped figures, refreshed every tick.
    static constexpr const char* PlainToolTip = "Varno Tray - network traffic counter";
    TVarnoTraySharedMemoryMap& SharedMap() const { return *FSharedMap; }

    // The window "Varno Counters", made when first shown. A left-click on
    // the icon opens it, raises it or hides it.
    void ShowCountersWindow();
    void ToggleCountersWindow();
    TfVarnoCounters* CountersWindow() const;
    // What the window and the tooltip show: the block's amounts as the
    // history tick reads them.
    const TCountersModel& Counters() const;
    // What is counted, kept beyond Stop and Exit: every closed period and
    // the part of one that a clear cuts short.
    THistoryRecorder& History() const { return *FHistory; }
    // The quota notifications raised in this run, as shown.
    const std::vector<std::string>& QuotaNotices() const { return FQuotaNotices; }

    // The components, named as the rest of the program knows them.
    std::unique_ptr<QSystemTrayIcon> JvTrayIcon1;
    std::unique_ptr<QMenu> PopupMenu1;
    QAction* miStart = nullptr;
    QAction* miStop = nullptr;
    QAction* N2 = nullptr;
    QAction* ClearAllCounts1 = nullptr;
    QAction* miConfigure = nullptr;
    QAction* N1 = nullptr;
    QAction* LocalMachine1 = nullptr;
    QAction* miComputerName = nullptr;
    QAction* miUser = nullptr;
    QAction* miIPAddress = nullptr;
    QAction* N3 = nullptr;
    QAction* miExit = nullptr;
    std::unique_ptr<TVarno> Varno1;
    std::unique_ptr<TTimer> tHistory;

private:
    void CreateMenu();
    void Guarded(void (TdmVarnoTrafficCounts::*handler)(TObject*));
    // The device name of the adapter at Varno1's index; empty for none.
    std::string ChosenAdapter() const;
    // Positions shift as adapters come and go: when the stored name is not
    // the adapter's at Varno1's index, the index moves to the adapter of
    // that name, or Exception names the adapter that is missing. An empty
    // name changes nothing.
    void FollowAdapterName(const std::string& Name);
    // A capture failure as the tray reports it: the capture's text, then
    // libpcap's reason when there is one, then the adapter it concerns.
    std::string CaptureReport(std::string Error, const std::string& Reason) const;
    // Raises Exception "Cannot use the lock file <path>: <reason>" when
    // the last lock attempt was refused rather than kept waiting: such a
    // file stays unusable, and every count would be skipped without a word.
    void CheckLockUsable() const;
    // Reads the capture's figures into FStats; false when it cannot tell.
    bool ReadCaptureStats();
    void UpdateToolTip();
    // Runs Start, or the tick that finds the capture ended; when it fails
    // and leaves the tray idle, the window says why.
    void KeepIdleReason(const std::string& What, const std::function<void()>& Operation);
    // The counters window's side of Start, of libpcap's figures and of
    // Stop; then a visible window shows them.
    void CountersStarted();
    void KeepCaptureStats();
    void CountersStopped();
    void CountersChanged();
    // Hands the current period amounts of the loaded ranges to the history;
    // the caller holds the lock and is about to roll or clear them.
    void KeepPeriodsInHistory(int Loaded);
    // A range's use passed Mark % of its monthly quota: a desktop
    // notification, and a line on standard error.
    void NotifyQuota(const std::string& Name, int Mark, std::int64_t Used, std::int64_t Quota);

    TdmOptions FOptions;
    std::string FLocalIP;
    std::unique_ptr<TVarnoTraySharedMemoryMap> FSharedMap;
    std::unique_ptr<QMenu> FLocalMachineMenu;
    // The capture's last figures seen while monitoring: after the capture
    // has closed by itself they are all that is left to report at Stop.
    bool FHaveStats = false;
    std::uint32_t FReceived = 0;
    std::uint32_t FDropped = 0;
    std::unique_ptr<THistoryRecorder> FHistory;
    std::unique_ptr<TCountersFeed> FCounters;
    std::vector<std::string> FQuotaNotices;
};
