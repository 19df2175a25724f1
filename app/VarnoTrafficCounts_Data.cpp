#include "app/VarnoTrafficCounts_Data.h"

#include "app/AdapterStates.h"
#include "app/ConfigurationDialog.h"
#include "app/CountersModel.h"
#include "app/CountersWindow.h"
#include "app/LocalMachineInfo.h"
#include "app/TrayIcon.h"
#include "component/VarnoComponent.h"
#include "history/HistoryRecorder.h"
#include "history/HistorySummary.h"
#include "history/Quota.h"
#include "platform/Application.h"
#include "platform/IniFiles.h"
#include "platform/Paths.h"
#include "platform/Printable.h"
#include "platform/ProgramFiles.h"
#include "platform/Timer.h"
#include "ranges/RangesFile.h"
#include "sharedmap/SharedMemoryMap.h"
#include "sharedmap/TrafficCounting.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kSettings = "Settings";
const char* const kAdaptorIndex = "Adaptor Index";
const char* const kAdaptorName = "Adaptor Name";
const char* const kAllowRangesFile = "Allow Ranges File";
const char* const kStartConnected = "Start Connected";

// Runs when the scope ends, also when it ends by an exception.
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Whether Text holds Word on its own, not as part of a longer name.
bool NamesWord(const std::string& Text, const std::string& Word)
{
    const auto partOfName = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    };
    for (std::size_t at = Text.find(Word); at != std::string::npos; at = Text.find(Word, at + 1)) {
        const std::size_t end = at + Word.size();
        if ((at == 0 || !partOfName(Text[at - 1])) && (end == Text.size() || !partOfName(Text[end])))
            return true;
    }
    return false;
}

} // namespace

TdmOptions TdmOptions::Defaults()
{
    TdmOptions o;
    const TProgramFiles files = ProgramFiles();
    o.SettingsFile = files.SettingsFile;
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
    FCounters = std::make_unique<TCountersModel>();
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

    CheckSettingsReadable();
    TIniFile settings(FOptions.SettingsFile);
    if (settings.ReadBool(kSettings, kStartConnected, false))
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

std::string TdmVarnoTrafficCounts::RangesFileName() const
{
    TIniFile settings(FOptions.SettingsFile);
    std::string name = settings.ReadString(kSettings, kAllowRangesFile, FOptions.DefaultRangesFile);
    // A bare name is looked for where the settings are: beside the program,
    // or in the user's folder of an installed one.
    if (!name.empty() && name.front() != '/')
        name = ProgramFiles().ConfigDir + name;
    return name;
}

bool TdmVarnoTrafficCounts::Monitoring() const { return miStop->isEnabled(); }

void TdmVarnoTrafficCounts::CheckSettingsReadable() const
{
    const std::string& file = FOptions.SettingsFile;
    // O_NONBLOCK: a FIFO in the file's place must not hang the tray here.
    FileDescriptor f{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT)
            return;
        throw Exception("Cannot read " + file + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw Exception("Cannot read " + file + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw Exception("Cannot read " + file + ": not a regular file");
    if (st.st_size > MaxSettingsFileSize)
        throw Exception("Cannot read " + file + ": larger than " + std::to_string(MaxSettingsFileSize)
                        + " bytes");
}

void TdmVarnoTrafficCounts::SaveSettings(int AdapterIndex, bool StartConnected, const std::string& RangesFile,
                                         const std::string& AdapterName)
{
    const std::string& file = FOptions.SettingsFile;
    // A file the tray would not read stays as it is.
    try {
        CheckSettingsReadable();
    } catch (const Exception&) {
        throw Exception("Unable to write to " + file);
    }
    // One replacement of the file for all keys: either it gets all of them
    // or it stays as it was.
    TIniFile(file).WriteStrings(kSettings, {{kAdaptorIndex, std::to_string(AdapterIndex)},
                                            {kStartConnected, StartConnected ? "1" : "0"},
                                            {kAllowRangesFile, RangesFile},
                                            {kAdaptorName, AdapterName}});
}

std::string TdmVarnoTrafficCounts::ChosenAdapter() const
{
    const auto& devices = Varno1->AdapterNames();
    const int index = Varno1->AdapterIndex;
    return index >= 0 && std::size_t(index) < devices.size() ? devices[std::size_t(index)] : std::string();
}

void TdmVarnoTrafficCounts::FollowAdapterName(const std::string& Name)
{
    if (Name.empty() || Name == ChosenAdapter())
        return;
    const auto& devices = Varno1->AdapterNames();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i] != Name)
            continue;
        std::fprintf(stderr, "Varno Tray: adapter %s has moved from index %d to %zu; capturing on it\n",
                     Name.c_str(), Varno1->AdapterIndex, i);
        std::fflush(stderr);
        Varno1->AdapterIndex = int(i);
        return;
    }
    throw Exception("Adapter " + Name + " was not found; choose an adapter in Configure");
}

std::string TdmVarnoTrafficCounts::CaptureReport(std::string Error, const std::string& Reason) const
{
    if (!Reason.empty() && Reason != Error)
        Error += "\n" + Reason;
    // Some texts name the adapter already ("Snoop Error: Adapter any has
    // link type ..."); most of libpcap's do not ("That device is not up").
    const std::string adapter = ChosenAdapter();
    if (!adapter.empty() && !NamesWord(Error, adapter))
        Error += "\nAdapter: " + adapter;
    return Error;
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
        for (int i : FCounters->Busiest(TCountersModel::ToolTipRanges))
            text += "\n" + QString::fromStdString(FCounters->RateLine(i));
    if (Monitoring() && ReadCaptureStats())
        text += QString("\nCapture: received %1, dropped %2").arg(FReceived).arg(FDropped);
    JvTrayIcon1->setToolTip(text);
}

void TdmVarnoTrafficCounts::StartMonitoring()
{
    CheckSettingsReadable();
    std::string adapterName;
    {
        TIniFile settings(FOptions.SettingsFile);
        Varno1->AdapterIndex = settings.ReadInteger(kSettings, kAdaptorIndex, Varno1->AdapterIndex);
        adapterName = settings.ReadString(kSettings, kAdaptorName, "");
    }
    const std::string rangesFile = RangesFileName();

    Varno1->AllowRanges.clear();
    LockMapWithRetry();
    // Reported here, once, and the tray stays idle; a lock that another
    // program holds is waited out as before, and counting stays silent.
    CheckLockUsable();
    bool tooMany = false;
    std::vector<THistoryRecorder::TRangeQuota> quotas;
    std::string badQuotas;
    if (FSharedMap && FSharedMap->Locked()) {
        Finally unlock{[this] { FSharedMap->Unlock(); }};
        // Ranges past the block's last record are not loaded, so nothing is
        // ever written outside it.
        const int loaded = LoadRangesFile(
            rangesFile,
            [&](int number, const TRangeTexts& texts, std::unique_ptr<TAllowRange> rule) {
                Varno1->AllowRanges.push_back(std::move(rule));
                FSharedMap->SetRangeName(number - 1, texts.DisplayName);
                if (texts.MonthlyQuota.empty())
                    return;
                std::string problem;
                const auto bytes = ParseQuotaSize(texts.MonthlyQuota, &problem);
                const auto day = bytes ? ParseQuotaStartDay(texts.QuotaStartDay, &problem) : std::nullopt;
                if (bytes && day)
                    quotas.push_back({number, texts.DisplayName, {*bytes, *day}});
                else
                    badQuotas += "\nRange " + std::to_string(number) + " \"" + PrintableText(texts.DisplayName) + "\": "
                                 + (bytes ? "Quota Start Day " : "Monthly Quota ") + PrintableText(problem);
            },
            MaxRanges);
        TRangeTexts next;
        tooMany = loaded == MaxRanges && ReadRangeTexts(TIniFile(rangesFile), MaxRanges + 1, next);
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

    FHistory->SetQuotas(std::move(quotas), [this](const THistoryRecorder::TRangeQuota& q, int mark, std::int64_t used) {
        NotifyQuota(q.Name, mark, used, q.Quota.Bytes);
    });
    if (!badQuotas.empty())
        Application().ShowMessage("The ranges file " + rangesFile + " has quotas that cannot be read; those ranges"
                                  " have no quota:" + badQuotas);
    if (tooMany)
        Application().ShowMessage("The ranges file " + rangesFile + " holds more than " + std::to_string(MaxRanges)
                                  + " ranges; ranges 1 to " + std::to_string(MaxRanges)
                                  + " are counted, the rest are ignored.");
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
    FCounters->Cleared(std::chrono::system_clock::now());
    CountersChanged();
}

namespace {

// 1.5 GiB, 500.0 MiB, 999 B.
std::string SizeText(std::int64_t Bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = double(Bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

} // namespace

void TdmVarnoTrafficCounts::NotifyQuota(const std::string& Name, int Mark, std::int64_t Used, std::int64_t Quota)
{
    const std::string text = "\"" + PrintableText(Name) + "\" has used " + std::to_string(Mark)
                             + " % of its monthly quota: " + SizeText(Used) + " of " + SizeText(Quota) + ".";
    FQuotaNotices.push_back(text);
    std::fprintf(stderr, "Varno Tray: %s\n", text.c_str());
    std::fflush(stderr);
    // Qt hands this to the desktop's notification service, or to the tray
    // host's balloon when there is none.
    JvTrayIcon1->showMessage("Varno Tray", QString::fromStdString(text),
                             Mark >= 100 ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 10000);
}

void TdmVarnoTrafficCounts::RefreshHistoryTab()
{
    if (!FCountersWindow || !FCountersWindow->HistoryShown())
        return;
    FHistoryTabShown = FOptions.HistoryClock();
    // What waits in memory belongs in the bars too.
    FHistory->Flush();
    THistoryStore* store = FHistory->Store();
    if (!store)
        return;
    try {
        FCountersWindow->ShowHistory(SummarizeHistory(*store, FHistoryTabShown, FHistory->Quotas()));
    } catch (const EHistoryError&) {
        // The writes tell the fault; the tab keeps what it showed.
    }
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
    std::string shownRangesFile;
    try {
        // Most Linux adapters have no description: show the device name
        // too, or the list would be blank lines.
        const auto& descriptions = Varno1->AdapterDescriptions();
        const auto& names = Varno1->AdapterNames();
        // Adapters that would only fail at Start say so here already.
        const auto uncountable = UncountableAdapters(names);
        for (size_t i = 0; i < descriptions.size(); ++i) {
            const std::string name = i < names.size() ? names[i] : std::string();
            const std::string& description = descriptions[i];
            std::string text =
                description.empty() ? name : name.empty() ? description : name + " (" + description + ")";
            if (const auto found = uncountable.find(name); !name.empty() && found != uncountable.end())
                text += " [cannot be counted: " + found->second + "]";
            dialog.cbAdaptor->addItem(QString::fromStdString(text));
        }
        CheckSettingsReadable();
        TIniFile settings(FOptions.SettingsFile);
        int index = settings.ReadInteger(kSettings, kAdaptorIndex, Varno1->AdapterIndex);
        // The stored name is the adapter; its position may have moved since.
        if (const std::string stored = settings.ReadString(kSettings, kAdaptorName, ""); !stored.empty()) {
            const bool there = index >= 0 && std::size_t(index) < names.size() && names[std::size_t(index)] == stored;
            if (!there) {
                const auto at = std::find(names.begin(), names.end(), stored);
                index = at == names.end() ? -1 : int(at - names.begin());
            }
        }
        dialog.cbAdaptor->setCurrentIndex(index >= 0 && index < dialog.cbAdaptor->count() ? index : -1);
        dialog.cbStartConnected->setChecked(settings.ReadBool(kSettings, kStartConnected, false));
        shownRangesFile = settings.ReadString(kSettings, kAllowRangesFile, FOptions.DefaultRangesFile);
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
    SaveSettings(Varno1->AdapterIndex, dialog.cbStartConnected->isChecked(), rangesFile, ChosenAdapter());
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
    if (FSharedMap)
        ::CountTraffic(*FSharedMap, MatchedRanges, DataAmount);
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
        CountersTick(loaded);
    }
    // At most every ten seconds: a hard kill loses no more than that.
    FHistory->Tick();
    if (FCountersWindow && FCountersWindow->HistoryShown()
        && FOptions.HistoryClock() - FHistoryTabShown >= THistoryRecorder::FlushSeconds)
        RefreshHistoryTab();
    UpdateToolTip();
    CountersChanged();
}

void TdmVarnoTrafficCounts::KeepIdleReason(const std::string& What, const std::function<void()>& Operation)
{
    try {
        Operation();
    } catch (const std::exception& e) {
        if (!Monitoring()) {
            TCaptureState state = FCounters->State();
            state.IdleReason = What + ": " + PrintableText(ExceptionText(e), TLineBreaks::Keep);
            FCounters->SetState(state);
            CountersChanged();
        }
        throw;
    }
}

void TdmVarnoTrafficCounts::CountersStarted()
{
    // No lock: only this program writes the block, and Start's writes are
    // done. Waiting here for a reader that holds the lock would only delay
    // the start.
    std::vector<TRangeReading> ranges;
    const int loaded = FSharedMap && FSharedMap->Opened() ? int(Varno1->AllowRanges.size()) : 0;
    for (int i = 0; i < loaded; ++i) {
        TRangeRecord r = FSharedMap->Record(i);
        ranges.push_back({PrintableText(r.Name), r.LastPeriodAmount, r.TotalAmount});
    }
    FPeriodStart = std::chrono::steady_clock::now();
    FCounters->Started(ranges, std::chrono::system_clock::now());
    TCaptureState state;
    state.Monitoring = true;
    state.Adapter = ChosenAdapter();
    FCounters->SetState(state);
    JvTrayIcon1->setIcon(VarnoIcon(true));
    CountersChanged();
}

void TdmVarnoTrafficCounts::CountersTick(int Loaded)
{
    // The block's amounts as the roll-over left them, under the same lock:
    // what other readers of the block see for this period.
    const auto now = std::chrono::steady_clock::now();
    std::vector<TRangeReading> ranges;
    ranges.reserve(std::size_t(Loaded));
    for (int i = 0; i < Loaded; ++i) {
        TRangeRecord r = FSharedMap->Record(i);
        ranges.push_back({PrintableText(r.Name), r.LastPeriodAmount, r.TotalAmount});
    }
    FCounters->Tick(ranges, now - FPeriodStart);
    FPeriodStart = now;
}

void TdmVarnoTrafficCounts::KeepCaptureStats()
{
    if (!FHaveStats)
        return;
    TCaptureState state = FCounters->State();
    state.HaveStats = true;
    state.Received = FReceived;
    state.Dropped = FDropped;
    FCounters->SetState(state);
}

void TdmVarnoTrafficCounts::CountersStopped()
{
    FCounters->Stopped();
    TCaptureState state = FCounters->State();
    state.Monitoring = false;
    state.IdleReason.clear();
    FCounters->SetState(state);
    JvTrayIcon1->setIcon(VarnoIcon(false));
    CountersChanged();
}

void TdmVarnoTrafficCounts::CountersChanged()
{
    KeepCaptureStats();
    if (FCountersWindow && FCountersWindow->isVisible())
        FCountersWindow->Refresh();
}

void TdmVarnoTrafficCounts::ShowCountersWindow()
{
    if (!FCountersWindow) {
        FCountersWindow = std::make_unique<TfVarnoCounters>(*FCounters);
        FCountersWindow->OnExit = [this] { Guarded(&TdmVarnoTrafficCounts::miExitClick); };
        FCountersWindow->OnHistoryWanted = [this] { RefreshHistoryTab(); };
    }
    FCountersWindow->show();
    FCountersWindow->raise();
    FCountersWindow->activateWindow();
}

void TdmVarnoTrafficCounts::ToggleCountersWindow()
{
    if (!FCountersWindow)
        ShowCountersWindow();
    else
        FCountersWindow->Toggle();
}
