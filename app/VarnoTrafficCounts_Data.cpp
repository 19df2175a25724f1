// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/VarnoTrafficCounts_Data.h"

#include "app/AdapterStates.h"
#include "app/ConfigurationDialog.h"
#include "app/CountersFeed.h"
#include "app/CountersModel.h"
#include "app/CountersWindow.h"
#include "app/DesktopNotice.h"
#include "app/TrayIcon.h"
#include "component/VarnoComponent.h"
#include "history/HistoryRecorder.h"
#include "platform/Application.h"
#include "platform/ByteText.h"
#include "platform/LocalMachineInfo.h"
#include "platform/Printable.h"
#include "platform/ProgramFiles.h"
#include "platform/Timer.h"
#include "ranges/MatchedRanges.h"
#include "settings/RangesLoader.h"
#include "settings/TraySettings.h"
#include "sharedmap/SharedMemoryMap.h"
#include "sharedmap/TrafficCounting.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <optional>

namespace {

// Runs when the scope ends, also when it ends by an exception.
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

} // namespace

TdmOptions TdmOptions::Defaults()
{
    TdmOptions o;
    const TProgramFiles files = ProgramFiles();
    o.SettingsFile = files.SettingsFile;
    o.ConfigDir = files.ConfigDir;
    o.DefaultRangesFile = files.RangesFile;
    o.HistoryFile = files.HistoryFile;
    o.HistoryClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    return o;
}

TdmVarnoTrafficCounts::TdmVarnoTrafficCounts(TdmOptions options)
    : FOptions(std::move(options))
{
    JvTrayIcon1 = std::make_unique<QSystemTrayIcon>();
    JvTrayIcon1->setObjectName("JvTrayIcon1");
    JvTrayIcon1->setIcon(VarnoIcon(false));
    JvTrayIcon1->setToolTip(PlainToolTip);
    PopupMenu1 = std::make_unique<QMenu>();
    PopupMenu1->setObjectName("PopupMenu1");
    CreateMenu();
    JvTrayIcon1->setContextMenu(PopupMenu1.get());
    QObject::connect(JvTrayIcon1.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            ToggleCountersWindow();
        // The second click of a double-click: the first toggled, this one
        // must not toggle back.
        else if (reason == QSystemTrayIcon::DoubleClick)
            ShowCountersWindow();
    });
    if (FOptions.ConfigDir.empty())
        FOptions.ConfigDir = ProgramFiles().ConfigDir;
    if (!FOptions.HistoryClock)
        FOptions.HistoryClock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    FHistory = std::make_unique<THistoryRecorder>(
        FOptions.HistoryFile, FOptions.HistoryClock, [this](const std::string& text) {
            std::fprintf(stderr, "Varno Tray: %s\n", PrintableText(text, TLineBreaks::Keep).c_str());
            std::fflush(stderr);
            // Shown once the write that failed has returned: the message box
            // runs the event loop, and the ticks go on meanwhile.
            QTimer::singleShot(0, JvTrayIcon1.get(), [text] { Application().ShowMessage(text); });
        });
    FCounters = std::make_unique<TCountersFeed>(*FHistory, FOptions.HistoryClock);

    Varno1 = std::make_unique<TVarno>();
    Varno1->AdapterIndex = 0;
    Varno1->MaximumNameQueryThreads = 2;
    Varno1->SetNameResolution(false);
    Varno1->LoadAndSaveIPNames = true;
    Varno1->ListenMethod = 0;
    Varno1->NodeLifeTime = 10;
    Varno1->ListFirstRangeMatchOnly = false;
    Varno1->OnTCPNetworkTrafficUpdate = [this](TObject* s, const std::string& src, const std::string& dst, int pa,
                                               int da, int sp, int dp, const std::string& matched) {
        Varno1TCPNetworkTrafficUpdate(s, src, dst, pa, da, sp, dp, matched);
    };
    Varno1->OnUDPNetworkTrafficUpdate = [this](TObject* s, const std::string& src, const std::string& dst, int pa,
                                               int da, int sp, int dp, const std::string& matched) {
        Varno1UDPNetworkTrafficUpdate(s, src, dst, pa, da, sp, dp, matched);
    };

    tHistory = std::make_unique<TTimer>();
    tHistory->SetEnabled(false);
    tHistory->OnTimer = [this](TObject* s) { KeepIdleReason("The capture ended", [&] { tHistoryTimer(s); }); };

    Application().HandleExceptions([this] { DataModuleCreate(this); });
    // Without a tray host there is no icon to click: the window is the only
    // way to see the counts and to end the program.
    if (FOptions.ShowTrayIcon && !QSystemTrayIcon::isSystemTrayAvailable())
        ShowCountersWindow();
}

TdmVarnoTrafficCounts::~TdmVarnoTrafficCounts()
{
    Application().HandleExceptions([this] { DataModuleDestroy(this); });
    tHistory.reset();
    Varno1.reset();
}

void TdmVarnoTrafficCounts::CreateMenu()
{
    auto item = [this](QMenu* menu, const char* name, const char* caption) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(name);
        return a;
    };
    auto separator = [](QMenu* menu, const char* name) {
        QAction* a = menu->addSeparator();
        a->setObjectName(name);
        return a;
    };
    QMenu* m = PopupMenu1.get();
    miStart = item(m, "miStart", "Start");
    miStop = item(m, "miStop", "Stop");
    miStop->setEnabled(false);
    N2 = separator(m, "N2");
    ClearAllCounts1 = item(m, "ClearAllCounts1", "Clear All Counts");
    miConfigure = item(m, "miConfigure", "&Configure");
    N1 = separator(m, "N1");
    FLocalMachineMenu = std::make_unique<QMenu>("Local Machine");
    LocalMachine1 = m->addMenu(FLocalMachineMenu.get());
    LocalMachine1->setObjectName("LocalMachine1");
    miComputerName = item(FLocalMachineMenu.get(), "miComputerName", "Name");
    miUser = item(FLocalMachineMenu.get(), "miUser", "User");
    miIPAddress = item(FLocalMachineMenu.get(), "miIPAddress", "IP");
    N3 = separator(m, "N3");
    miExit = item(m, "miExit", "E&xit");

    QObject::connect(miStart, &QAction::triggered, [this] { Guarded(&TdmVarnoTrafficCounts::miStartClick); });
    QObject::connect(miStop, &QAction::triggered, [this] { Guarded(&TdmVarnoTrafficCounts::miStopClick); });
    QObject::connect(ClearAllCounts1, &QAction::triggered,
                     [this] { Guarded(&TdmVarnoTrafficCounts::ClearAllCounts1Click); });
    QObject::connect(miConfigure, &QAction::triggered,
                     [this] { Guarded(&TdmVarnoTrafficCounts::miConfigureClick); });
    QObject::connect(miExit, &QAction::triggered, [this] { Guarded(&TdmVarnoTrafficCounts::miExitClick); });
}

void TdmVarnoTrafficCounts::Guarded(void (TdmVarnoTrafficCounts::*handler)(TObject*))
{
    Application().HandleExceptions([&] { (this->*handler)(this); });
}

void TdmVarnoTrafficCounts::DataModuleCreate(TObject*)
{
    std::string userName, computerName;
    GetLocalNames(userName, computerName);
    FLocalIP.clear();
    GetLocalIP(FLocalIP);
    miIPAddress->setText(QString::fromStdString("IP: " + FLocalIP));
    miComputerName->setText(QString::fromStdString("Name: " + computerName));
    miUser->setText(QString::fromStdString("User: " + userName));

    // The icon comes first: when the block cannot be opened the error below
    // ends this handler, and without the icon there would be no menu and no
    // Exit, only a signal to end the program.
    if (FOptions.ShowTrayIcon) {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            std::fprintf(stderr, "Varno Tray: no system tray found; running without an icon, counting goes on.\n");
        JvTrayIcon1->show();
    }

    FSharedMap = std::make_unique<TVarnoTraySharedMemoryMap>(FOptions.MapName);
    FSharedMap->Open();

    ClearCounts();
    CheckLockUsable();

    if (Settings().Read(Varno1->AdapterIndex).StartConnected)
        KeepIdleReason("Start failed", [this] { StartMonitoring(); });
}

void TdmVarnoTrafficCounts::DataModuleDestroy(TObject*)
{
    // Exit wrote all through its clear; this is for periods closed since.
    FHistory->Flush();
    JvTrayIcon1->hide();
    if (FSharedMap) {
        FSharedMap->Close();
        FSharedMap.reset();
    }
}

void TdmVarnoTrafficCounts::LockMapWithRetry()
{
    if (FSharedMap)
        ::LockWithRetry(*FSharedMap, CountLockAttempts, CountLockSleepMs);
}

void TdmVarnoTrafficCounts::CheckLockUsable() const
{
    if (FSharedMap && !FSharedMap->Locked() && FSharedMap->LastLockFailure() == TLockFailure::Refused)
        throw Exception("Cannot use the lock file " + FSharedMap->LockPath() + ": "
                        + FSharedMap->LockFailureReason());
}

bool TdmVarnoTrafficCounts::Monitoring() const { return miStop->isEnabled(); }

TfVarnoCounters* TdmVarnoTrafficCounts::CountersWindow() const { return FCounters->Window(); }

const TCountersModel& TdmVarnoTrafficCounts::Counters() const { return FCounters->Model(); }

TTraySettingsFile TdmVarnoTrafficCounts::Settings() const
{
    return TTraySettingsFile(FOptions.SettingsFile, FOptions.ConfigDir, FOptions.DefaultRangesFile);
}

std::string TdmVarnoTrafficCounts::ChosenAdapter() const
{
    const auto& devices = Varno1->AdapterNames();
    const int index = Varno1->AdapterIndex;
    return index >= 0 && std::size_t(index) < devices.size() ? devices[std::size_t(index)] : std::string();
}

void TdmVarnoTrafficCounts::FollowAdapterName(const std::string& Name)
{
    const std::optional<int> at = FollowAdapter({Varno1->AdapterIndex, Name, "", false}, Varno1->AdapterNames());
    if (!at)
        throw Exception("Adapter " + Name + " was not found; choose an adapter in Configure");
    if (*at == Varno1->AdapterIndex)
        return;
    std::fprintf(stderr, "Varno Tray: adapter %s has moved from index %d to %d; capturing on it\n", Name.c_str(),
                 Varno1->AdapterIndex, *at);
    std::fflush(stderr);
    Varno1->AdapterIndex = *at;
}

std::string TdmVarnoTrafficCounts::CaptureReport(std::string Error, const std::string& Reason) const
{
    return CaptureFailureReport(std::move(Error), Reason, ChosenAdapter());
}

bool TdmVarnoTrafficCounts::ReadCaptureStats()
{
    TSnoopStats stats;
    if (!Varno1->CaptureStats(stats))
        return false;
    FHaveStats = true;
    FReceived = stats.Received;
    FDropped = stats.Dropped;
    return true;
}

void TdmVarnoTrafficCounts::UpdateToolTip()
{
    QString text = PlainToolTip;
    if (Monitoring())
        for (int i : FCounters->Model().Busiest(TCountersModel::ToolTipRanges))
            text += "\n" + QString::fromStdString(FCounters->Model().RateLine(i));
    if (Monitoring() && ReadCaptureStats())
        text += QString("\nCapture: received %1, dropped %2").arg(FReceived).arg(FDropped);
    JvTrayIcon1->setToolTip(text);
}

void TdmVarnoTrafficCounts::StartMonitoring()
{
    const TTraySettingsFile settingsFile = Settings();
    const TTraySettings settings = settingsFile.Read(Varno1->AdapterIndex);
    Varno1->AdapterIndex = settings.AdapterIndex;
    const std::string adapterName = settings.AdapterName;
    const std::string rangesFile = settingsFile.RangesFilePath(settings.RangesFile);

    Varno1->AllowRanges.clear();
    LockMapWithRetry();
    // Reported here, once, and the tray stays idle; a lock that another
    // program holds is waited out as before, and counting stays silent.
    CheckLockUsable();
    TRangesLoad load;
    if (FSharedMap && FSharedMap->Locked()) {
        Finally unlock{[this] { FSharedMap->Unlock(); }};
        // The keywords stand for the address found when the tray started.
        load = LoadRanges(rangesFile, FLocalIP, [&](int number, const TRangeTexts& texts, std::unique_ptr<TAllowRange> rule) {
            Varno1->AllowRanges.push_back(std::move(rule));
            FSharedMap->SetRangeName(number - 1, texts.DisplayName);
        });
        FSharedMap->IncrementChangeCount();
    }

    FollowAdapterName(adapterName);
    Varno1->Start();
    if (!Varno1->Capturing())
        throw Exception(CaptureReport(Varno1->CaptureLastError().empty() ? std::string("The capture did not open")
                                                                         : Varno1->CaptureLastError(),
                                      std::string()));
    tHistory->SetEnabled(true);
    miStart->setEnabled(false);
    miStop->setEnabled(true);
    FHaveStats = false;
    CountersStarted();
    UpdateToolTip();
    // From here on every frame the adapter receives is counted: scripts
    // that send traffic wait for this line.
    const std::string adapter = ChosenAdapter();
    std::fprintf(stderr, "Varno Tray: capture started on %s\n", adapter.empty() ? "?" : adapter.c_str());
    std::fflush(stderr);

    FHistory->SetQuotas(std::move(load.Quotas), [this](const THistoryRecorder::TRangeQuota& q, int mark, std::int64_t used) {
        NotifyQuota(q.Name, mark, used, q.Quota.Bytes);
    });
    if (!load.QuotaProblems.empty()) {
        std::string lines;
        for (const std::string& problem : load.QuotaProblems)
            lines += "\n" + problem;
        Application().ShowMessage("The ranges file " + rangesFile + " has quotas that cannot be read; those ranges"
                                  " have no quota:" + lines);
    }
    if (load.MoreThanRecords) {
        const std::string records = std::to_string(TVarnoTraySharedMemoryMap::RecordCount);
        Application().ShowMessage("The ranges file " + rangesFile + " holds more than " + records
                                  + " ranges; ranges 1 to " + records + " are counted, the rest are ignored.");
    }
}

void TdmVarnoTrafficCounts::StopMonitoring()
{
    tHistory->SetEnabled(false);
    // The figures must be read before the capture closes; a capture that
    // closed by itself left those of the last tick.
    ReadCaptureStats();
    KeepCaptureStats();
    Varno1->Stop();
    if (FHaveStats) {
        std::fprintf(stderr, "Varno Tray: capture stopped: received %u, dropped %u\n", unsigned(FReceived),
                     unsigned(FDropped));
        std::fflush(stderr);
        FHaveStats = false;
    }
    ClearCounts();
    miStart->setEnabled(true);
    miStop->setEnabled(false);
    JvTrayIcon1->setToolTip(PlainToolTip);
    CountersStopped();
}

void TdmVarnoTrafficCounts::ClearCounts()
{
    LockMapWithRetry();
    if (!FSharedMap || !FSharedMap->Locked())
        return;
    {
        Finally unlock{[this] { FSharedMap->Unlock(); }};
        const int loaded = int(Varno1->AllowRanges.size());
        // The part of the period that the clear cuts short goes into the
        // history first: the block forgets it, the history must not.
        KeepPeriodsInHistory(loaded);
        for (int i = 0; i < loaded; ++i)
            FSharedMap->ClearRange(i);
        FSharedMap->IncrementChangeCount();
    }
    // Stop, OK and Exit all clear: what the tray holds goes to disk now.
    FHistory->Flush();
    FCounters->Cleared();
    CountersChanged();
}

void TdmVarnoTrafficCounts::NotifyQuota(const std::string& Name, int Mark, std::int64_t Used, std::int64_t Quota)
{
    const std::string text = "\"" + PrintableText(Name) + "\" has used " + std::to_string(Mark)
                             + " % of its monthly quota: " + ByteText(double(Used)) + " of " + ByteText(double(Quota)) + ".";
    FQuotaNotices.push_back(text);
    std::fprintf(stderr, "Varno Tray: %s\n", text.c_str());
    std::fflush(stderr);
    ShowDesktopNotice(JvTrayIcon1.get(), "Varno Tray", QString::fromStdString(text), Mark >= 100);
}

void TdmVarnoTrafficCounts::KeepPeriodsInHistory(int Loaded)
{
    const std::int64_t now = FOptions.HistoryClock();
    const auto& rules = Varno1->AllowRanges.Rules();
    for (int i = 0; i < Loaded; ++i)
        FHistory->Add(i + 1, rules[std::size_t(i)]->DisplayName, now, FSharedMap->PeriodAmount(i));
}

void TdmVarnoTrafficCounts::miStartClick(TObject*)
{
    KeepIdleReason("Start failed", [this] { StartMonitoring(); });
}
void TdmVarnoTrafficCounts::miStopClick(TObject*) { StopMonitoring(); }
void TdmVarnoTrafficCounts::ClearAllCounts1Click(TObject*) { ClearCounts(); }

void TdmVarnoTrafficCounts::miExitClick(TObject*)
{
    StopMonitoring();
    Application().Terminate();
}

void TdmVarnoTrafficCounts::miConfigureClick(TObject*)
{
    TfConfigurationDialog dialog;
    const TTraySettingsFile settingsFile = Settings();
    std::string shownRangesFile;
    try {
        // Adapters that would only fail at Start say so here already.
        dialog.AddAdapters(Varno1->AdapterNames(), Varno1->AdapterDescriptions());
        const TTraySettings settings = settingsFile.Read(Varno1->AdapterIndex);
        // The stored name is the adapter; its position may have moved since.
        const int index = FollowAdapter(settings, Varno1->AdapterNames()).value_or(-1);
        dialog.cbAdaptor->setCurrentIndex(index >= 0 && index < dialog.cbAdaptor->count() ? index : -1);
        dialog.cbStartConnected->setChecked(settings.StartConnected);
        shownRangesFile = settings.RangesFile;
        dialog.eFilename->setText(QString::fromStdString(shownRangesFile));
    } catch (const Exception&) {
        // The dialog opens with what could be filled.
    }

    if (dialog.exec() != QDialog::Accepted)
        return;

    StopMonitoring();
    ClearCounts();
    Varno1->AdapterIndex = dialog.cbAdaptor->currentIndex();
    // A path whose bytes are not UTF-8 shows with replacement characters;
    // left as shown, the original bytes are stored, not the replacements.
    const QString typed = dialog.eFilename->text();
    const std::string rangesFile =
        typed == QString::fromStdString(shownRangesFile) ? shownRangesFile : typed.toStdString();
    // The adapter's name after the three classic keys, all in one write.
    settingsFile.Save({Varno1->AdapterIndex, ChosenAdapter(), rangesFile, dialog.cbStartConnected->isChecked()});
}

void TdmVarnoTrafficCounts::Varno1TCPNetworkTrafficUpdate(TObject*, const std::string&, const std::string&, int,
                                                          int DataAmount, int, int, const std::string& MatchedRanges)
{
    CountTraffic(MatchedRanges, DataAmount);
}

void TdmVarnoTrafficCounts::Varno1UDPNetworkTrafficUpdate(TObject*, const std::string&, const std::string&, int,
                                                          int DataAmount, int, int, const std::string& MatchedRanges)
{
    CountTraffic(MatchedRanges, DataAmount);
}

void TdmVarnoTrafficCounts::CountTraffic(const std::string& MatchedRanges, int DataAmount)
{
    if (!FSharedMap)
        return;
    // The text of the event Varno1 is raising has been read already.
    if (const std::vector<int>* numbers = Varno1->MatchedRangeNumbers(MatchedRanges)) {
        ::CountTraffic(*FSharedMap, *numbers, DataAmount);
        return;
    }
    // Any other text is read here, item by item: an item that is no number
    // leaves the amounts before it counted and the batch unfinished.
    TCountingCycle cycle(*FSharedMap);
    if (!cycle.Locked())
        return;
    ForEachMatchedRange(MatchedRanges, [&](int number) { cycle.Add(number, DataAmount); });
    cycle.Complete();
}

void TdmVarnoTrafficCounts::tHistoryTimer(TObject*)
{
    tHistory->SetEnabled(false);
    if (Monitoring() && !Varno1->Capturing()) {
        // The capture closed by itself: without this the counts would stop
        // while the menu still said Monitoring.
        std::string error = Varno1->CaptureLastError();
        if (error.empty())
            error = "The capture ended";
        // The capture's own text says only that the read failed: libpcap's
        // reason and the adapter tell the user what happened where.
        const std::string report = CaptureReport(error, Varno1->CaptureEndReason());
        StopMonitoring();
        throw Exception(report);
    }
    Finally reenable{[this] { tHistory->SetEnabled(true); }};
    Varno1->AgeLinkRoutes();
    LockMapWithRetry();
    if (FSharedMap && FSharedMap->Locked()) {
        Finally unlock{[this] { FSharedMap->Unlock(); }};
        const int loaded = int(Varno1->AllowRanges.size());
        KeepPeriodsInHistory(loaded);
        for (int i = 0; i < loaded; ++i)
            FSharedMap->RollPeriod(i);
        FSharedMap->IncrementChangeCount();
        // What other readers of the block see for this period.
        FCounters->Tick(*FSharedMap, loaded);
    }
    // At most every ten seconds: a hard kill loses no more than that.
    FHistory->Tick();
    // The history tab in front: at most every ten seconds while monitoring.
    FCounters->RefreshHistory(true);
    UpdateToolTip();
    CountersChanged();
}

void TdmVarnoTrafficCounts::KeepIdleReason(const std::string& What, const std::function<void()>& Operation)
{
    try {
        Operation();
    } catch (const std::exception& e) {
        if (!Monitoring()) {
            FCounters->SetIdleReason(What + ": " + PrintableText(ExceptionText(e), TLineBreaks::Keep));
            CountersChanged();
        }
        throw;
    }
}

void TdmVarnoTrafficCounts::CountersStarted()
{
    FCounters->Started(FSharedMap.get(), int(Varno1->AllowRanges.size()), ChosenAdapter());
    JvTrayIcon1->setIcon(VarnoIcon(true));
    CountersChanged();
}

void TdmVarnoTrafficCounts::KeepCaptureStats()
{
    if (FHaveStats)
        FCounters->SetCaptureStats(FReceived, FDropped);
}

void TdmVarnoTrafficCounts::CountersStopped()
{
    FCounters->Stopped();
    JvTrayIcon1->setIcon(VarnoIcon(false));
    CountersChanged();
}

void TdmVarnoTrafficCounts::CountersChanged()
{
    KeepCaptureStats();
    FCounters->Changed();
}

void TdmVarnoTrafficCounts::ShowCountersWindow()
{
    FCounters->ShowWindow([this] { Guarded(&TdmVarnoTrafficCounts::miExitClick); });
}

void TdmVarnoTrafficCounts::ToggleCountersWindow()
{
    FCounters->ToggleWindow([this] { Guarded(&TdmVarnoTrafficCounts::miExitClick); });
}
