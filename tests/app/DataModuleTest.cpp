// SPDX-License-Identifier: GPL-3.0-or-later
// The tray's data module on Qt's offscreen platform: settings, loading the
// ranges, the menu states, counting into the shared block, the history tick
// and the configuration dialog.

#include "app/ConfigurationDialog.h"
#include "app/CountersModel.h"
#include "app/CountersWindow.h"
#include "app/DesktopNotice.h"
#include "app/VarnoTrafficCounts_Data.h"
#include "component/VarnoComponent.h"
#include "history/HistoryRecorder.h"
#include "tests/history/HistorySums.h"
#include "platform/Application.h"
#include "platform/IniFiles.h"
#include "platform/QtMainThread.h"
#include "platform/Timer.h"
#include "settings/TraySettings.h"
#include "sharedmap/SharedMemoryMap.h"
#include "tests/support/EnvOverride.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/Restricted.h"

#include <QAction>
#include <QApplication>
#include <QBarSeries>
#include <QBarSet>
#include <QTabWidget>
#include <QCheckBox>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QLabel>
#include <QLineSeries>
#include <QTableView>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QFileDialog>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <gtest/gtest.h>

#include <numeric>

#include <QSystemTrayIcon>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <optional>
#include <regex>
#include <set>
#include <sched.h>
#include <sstream>
#include <thread>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string Range(int n, const std::string& name, const std::string& src = "*ANY*", const std::string& dst = "*ANY*",
                  const std::string& sports = "*ANY*", const std::string& dports = "*ANY*")
{
    return "[Range " + std::to_string(n) + "]\nDisplay Name=" + name + "\nSource IPs=" + src + "\nDest IPs=" + dst
           + "\nSource Ports=" + sports + "\nDest Ports=" + dports + "\n";
}

// Other tests add and remove interfaces while these run; in a network
// namespace of its own this process sees a fixed adapter list, so an index
// written into the settings names the same adapter when the tray reads it.
// A mount namespace of its own lets the settings tests mount read-only and
// full file systems that nobody else sees and that vanish with the process.
class OwnNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        EnterOwnNetworkNamespace();
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    }
};

[[maybe_unused]] ::testing::Environment* const g_ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

int AdapterIndexOf(const std::string& name)
{
    TVarno probe;
    const auto& names = probe.AdapterNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return int(i);
    return -1;
}

int LoopbackIndex() { return AdapterIndexOf("lo"); }

void Sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Runs the Qt event loop (timers, the capture's hand-overs) until the
// condition holds or the time is up; returns the condition.
bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return condition();
}

class DataModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        // Never destroyed: Qt's input devices, made when a shown window
        // first gets the pointer, live in a static that is made later and so
        // destroyed earlier than a static application would be.
        static QApplication* app = new QApplication(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        InstallQtMainThread();
    }

    void SetUp() override
    {
        dir_ = fs::temp_directory_path()
               / ("varno-app-" + std::to_string(::getpid()) + "-"
                  + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        options_.SettingsFile = (dir_ / "VarnoTray.ini").string();
        options_.DefaultRangesFile = (dir_ / "VarnoRanges.ini").string();
        options_.MapName = "VarnoTest" + std::to_string(::getpid());
        options_.ShowTrayIcon = false;
        options_.HistoryFile = (dir_ / "VarnoHistory.db").string();
        options_.HistoryClock = [this] { return now_; };
        errors_.clear();
        messages_.clear();
        Application().SetErrorHandler([this](const std::string&, const std::string& t) { errors_.push_back(t); });
        Application().SetMessageHandler([this](const std::string&, const std::string& t) { messages_.push_back(t); });
    }

    void TearDown() override
    {
        dm_.reset();
        Application().SetErrorHandler(nullptr);
        Application().SetMessageHandler(nullptr);
        Application().ResetTerminated();
        fs::remove_all(dir_);
    }

    void Settings(const std::string& text) { WriteFile(options_.SettingsFile, text); }
    void Ranges(const std::string& text) { WriteFile(options_.DefaultRangesFile, text); }
    std::string LoopbackSettings(const std::string& extra = "")
    {
        return "[Settings]\nAdaptor Index=" + std::to_string(LoopbackIndex()) + "\n" + extra;
    }

    TdmVarnoTrafficCounts& Create()
    {
        dm_ = std::make_unique<TdmVarnoTrafficCounts>(options_);
        return *dm_;
    }
    TVarnoTraySharedMemoryMap& Map() { return dm_->SharedMap(); }

    fs::path dir_;
    TdmOptions options_;
    std::unique_ptr<TdmVarnoTrafficCounts> dm_;
    std::vector<std::string> errors_;
    std::vector<std::string> messages_;
    std::int64_t now_ = 1'780'000'000;
};

TEST_F(DataModuleTest, StartsIdleWithTheMenuOfTheTray)
{
    auto& dm = Create();
    EXPECT_TRUE(dm.miStart->isEnabled());
    EXPECT_FALSE(dm.miStop->isEnabled());
    EXPECT_FALSE(dm.tHistory->Enabled());
    QStringList captions;
    for (QAction* a : dm.PopupMenu1->actions())
        captions << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(captions.join("|").toStdString(), "Start|Stop|-|Clear All Counts|&Configure|-|Local Machine|-|E&xit");
    EXPECT_TRUE(dm.miIPAddress->text().startsWith("IP: "));
    EXPECT_TRUE(dm.miComputerName->text().startsWith("Name: "));
    EXPECT_TRUE(dm.miUser->text().startsWith("User: "));
    // The creation cleared the counts once: one batch.
    EXPECT_EQ(Map().ChangeCount(), 1);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(DataModuleTest, StartConnectedWithOnlyThatKeyUsesTheDefaults)
{
    Settings("[Settings]\nStart Connected=1\n");
    Ranges(Range(1, "All"));
    auto& dm = Create();
    EXPECT_EQ(dm.Varno1->AdapterIndex, 0);
    ASSERT_EQ(dm.Varno1->AllowRanges.size(), 1u);
    EXPECT_EQ(Map().RangeName(0), "All");
    // Adapter 0 is whatever the machine lists first: either it captures and
    // the tray monitors, or the reason is reported and the tray stays idle.
    EXPECT_EQ(dm.Monitoring(), dm.Varno1->Capturing());
    if (!dm.Monitoring()) {
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], dm.Varno1->CaptureLastError());
    }
}

TEST_F(DataModuleTest, StartConnectedYesReadsAsFalse)
{
    Settings(LoopbackSettings("Start Connected=yes\n"));
    Ranges(Range(1, "All"));
    auto& dm = Create();
    EXPECT_FALSE(dm.Monitoring());
    EXPECT_TRUE(dm.Varno1->AllowRanges.empty());
}

TEST_F(DataModuleTest, StartAndStopSwitchTheMenuAndTheTimer)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "One") + Range(2, "Two") + Range(3, "") + Range(4, "Four"));
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(errors_.empty()) << errors_[0];
    EXPECT_TRUE(dm.Monitoring());
    EXPECT_FALSE(dm.miStart->isEnabled());
    EXPECT_TRUE(dm.miStop->isEnabled());
    EXPECT_TRUE(dm.tHistory->Enabled());
    EXPECT_TRUE(dm.Varno1->Capturing());
    // The empty name of range 3 ends the list.
    EXPECT_EQ(dm.Varno1->AllowRanges.size(), 2u);
    EXPECT_EQ(Map().RangeName(0), "One");
    EXPECT_EQ(Map().RangeName(1), "Two");
    EXPECT_EQ(Map().RangeName(3), "");

    dm.miStop->trigger();
    EXPECT_FALSE(dm.Monitoring());
    EXPECT_FALSE(dm.tHistory->Enabled());
    EXPECT_FALSE(dm.Varno1->Capturing());
    EXPECT_EQ(dm.Varno1->AllowRanges.size(), 2u);
}

TEST_F(DataModuleTest, AShrunkRangesFileKeepsTheOldRecordsBeyondIt)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "A") + Range(2, "B") + Range(3, "C") + Range(4, "Dee") + Range(5, "Eee"));
    auto& dm = Create();
    dm.StartMonitoring();
    dm.CountTraffic("1,2,3,4,5", 100);
    dm.tHistoryTimer(dm.tHistory.get());
    dm.CountTraffic("4,5", 7);
    dm.StopMonitoring();
    Ranges(Range(1, "X") + Range(2, "Y") + Range(3, "Z"));
    dm.StartMonitoring();
    EXPECT_EQ(Map().RangeName(0), "X");
    EXPECT_EQ(Map().RangeName(2), "Z");
    EXPECT_EQ(Map().RangeName(3), "Dee");
    EXPECT_EQ(Map().RangeName(4), "Eee");
    EXPECT_EQ(Map().LastPeriodAmount(3), 100);
    EXPECT_EQ(Map().PeriodAmount(3), 0);
    EXPECT_EQ(Map().TotalAmount(4), 0);
}

TEST_F(DataModuleTest, FailuresOfStartLeaveTheTrayIdle)
{
    struct Case {
        const char* name;
        std::string settings;
        std::string ranges;
        std::string error;
        size_t rulesLoaded;
    };
    const std::string lo = LoopbackSettings();
    const Case cases[] = {
        {"no adapter chosen", "[Settings]\nAdaptor Index=-1\n", Range(1, "A"), "You must choose an adapter index", 1},
        {"port list error", lo, Range(1, "A") + Range(2, "B", "*ANY*", "*ANY*", "80,,443"),
         "'' is not a valid integer value", 1},
        // The error quotes the whole item, past the NUL, and masks it.
        {"port list with a NUL byte", lo, Range(1, "A") + Range(2, "B", "*ANY*", "*ANY*", std::string("80\0" "90", 5)),
         "'80?90' is not a valid integer value", 1},
        {"adapter past the list", "[Settings]\nAdaptor Index=100000\n", Range(1, "A"),
         "Snoop Error: Invalid AdapterName", 1},
        // Debian's libpcap lists the netfilter log among the adapters; the
        // capture helper opens network interfaces only. The text names the
        // adapter already: no second mention.
        {"adapter that is no network interface",
         "[Settings]\nAdaptor Index=" + std::to_string(AdapterIndexOf("nflog")) + "\n", Range(1, "A"),
         "Snoop Error: Invalid AdapterName: no capture adapter is named \"nflog\" (only network interfaces and "
         "\"any\" can be captured)",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        Settings(c.settings);
        Ranges(c.ranges);
        auto& dm = Create();
        dm.miStart->trigger();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], c.error);
        EXPECT_TRUE(dm.miStart->isEnabled());
        EXPECT_FALSE(dm.miStop->isEnabled());
        EXPECT_FALSE(dm.tHistory->Enabled());
        EXPECT_EQ(dm.Varno1->AllowRanges.size(), c.rulesLoaded);
        EXPECT_EQ(Map().RangeName(0), "A");
        // The counters window says why the tray is idle.
        EXPECT_EQ(StateLine(dm.Counters().State()), "Idle - Start failed: " + c.error);
        dm_.reset();
    }
}

TEST_F(DataModuleTest, CountTrafficAddsOneBatchPerPacket)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "A") + Range(2, "B") + Range(3, "C"));
    auto& dm = Create();
    dm.StartMonitoring();
    const int before = Map().ChangeCount();
    dm.CountTraffic("1,3", 60);
    EXPECT_EQ(Map().ChangeCount(), before + 1);
    EXPECT_EQ(Map().PeriodAmount(0), 60);
    EXPECT_EQ(Map().TotalAmount(0), 60);
    EXPECT_EQ(Map().PeriodAmount(1), 0);
    EXPECT_EQ(Map().PeriodAmount(2), 60);
    dm.CountTraffic("2", 1500);
    dm.CountTraffic("2", 1500);
    EXPECT_EQ(Map().PeriodAmount(1), 3000);
    EXPECT_EQ(Map().TotalAmount(1), 3000);
    dm.CountTraffic("", 99);
    EXPECT_EQ(Map().ChangeCount(), before + 4);
    EXPECT_EQ(Map().TotalAmount(0) + Map().TotalAmount(1) + Map().TotalAmount(2), 3120);
    // TCP and UDP go into the same records.
    dm.Varno1TCPNetworkTrafficUpdate(dm.Varno1.get(), "1.2.3.4", "5.6.7.8", 1, 40, 1, 2, "1");
    dm.Varno1UDPNetworkTrafficUpdate(dm.Varno1.get(), "1.2.3.4", "5.6.7.8", 1, 50, 1, 2, "1");
    EXPECT_EQ(Map().TotalAmount(0), 150);
    // A list item that is no number is refused; the earlier item stays counted.
    EXPECT_THROW(dm.CountTraffic("1,x", 5), EConvertError);
    EXPECT_EQ(Map().TotalAmount(0), 155);
    EXPECT_FALSE(Map().Locked());
}

TEST_F(DataModuleTest, TheHistoryTickRollsEveryLoadedRange)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "A") + Range(2, "B") + Range(3, "C"));
    auto& dm = Create();
    dm.StartMonitoring();
    dm.CountTraffic("1", 10);
    dm.CountTraffic("3", 7);
    const int before = Map().ChangeCount();
    dm.tHistoryTimer(dm.tHistory.get());
    EXPECT_EQ(Map().ChangeCount(), before + 1);
    EXPECT_EQ(Map().LastPeriodAmount(0), 10);
    EXPECT_EQ(Map().LastPeriodAmount(1), 0);
    EXPECT_EQ(Map().LastPeriodAmount(2), 7);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Map().PeriodAmount(i), 0);
    EXPECT_EQ(Map().TotalAmount(0), 10);
    EXPECT_TRUE(dm.tHistory->Enabled());

    // Clear while monitoring: period and total at once, last period at the next tick.
    dm.CountTraffic("1", 5);
    dm.ClearAllCounts1->trigger();
    EXPECT_EQ(Map().PeriodAmount(0), 0);
    EXPECT_EQ(Map().TotalAmount(0), 0);
    EXPECT_EQ(Map().LastPeriodAmount(0), 10);
    dm.CountTraffic("1", 3);
    dm.tHistoryTimer(dm.tHistory.get());
    EXPECT_EQ(Map().LastPeriodAmount(0), 3);
}

TEST_F(DataModuleTest, MoreRangesThanRecordsAreCutAtTheLimitWithAMessage)
{
    Settings(LoopbackSettings());
    std::string text;
    for (int n = 1; n <= 75; ++n)
        text += Range(n, "R" + std::to_string(n), "*ANY*", "*ANY*", n == 72 ? "bad" : "*ANY*");
    Ranges(text);
    auto& dm = Create();
    dm.miStart->trigger();
    EXPECT_TRUE(errors_.empty());
    EXPECT_TRUE(dm.Monitoring());
    EXPECT_EQ(dm.Varno1->AllowRanges.size(), 71u);
    EXPECT_EQ(Map().RangeName(70), "R71");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("71"), std::string::npos);
    dm.CountTraffic("71", 5);
    EXPECT_EQ(Map().TotalAmount(70), 5);
}

TEST_F(DataModuleTest, ExitStopsClearsAndEndsTheApplication)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "A"));
    auto& dm = Create();
    dm.StartMonitoring();
    dm.CountTraffic("1", 42);
    dm.miExit->trigger();
    EXPECT_TRUE(Application().Terminated());
    EXPECT_FALSE(dm.Varno1->Capturing());
    EXPECT_EQ(Map().TotalAmount(0), 0);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(DataModuleTest, WithoutTheBlockTheMenuStillWorks)
{
    // A folder in the block's place: the block cannot be created.
    fs::create_directories(dir_ / "run" / options_.MapName);
    Settings(LoopbackSettings());
    Ranges(Range(1, "A"));
    auto& dm = Create();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Can't Create Memory Map");
    dm.ClearAllCounts1->trigger();
    dm.miStart->trigger();
    dm.CountTraffic("1", 5);
    dm.tHistoryTimer(dm.tHistory.get());
    dm.miStop->trigger();
    EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(DataModuleTest, WithoutTheBlockTheIconStillOffersItsMenu)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"a folder in the block's place", [&] { fs::create_directories(dir_ / "run" / options_.MapName); }},
        // No XDG_RUNTIME_DIR, and a file where the folder that names the
        // private one would go.
        {"no run-time folder to be had",
         [&] {
             ::unsetenv("XDG_RUNTIME_DIR");
             std::ofstream((dir_ / "state").string()) << "x";
             ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
         }},
    };
    options_.ShowTrayIcon = true;
    const TEnvOverride keepState("XDG_STATE_HOME", std::getenv("XDG_STATE_HOME"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        Application().ResetTerminated();
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        c.prepare();
        Settings(LoopbackSettings("Start Connected=1\n"));
        Ranges(Range(1, "A"));
        auto& dm = Create();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], "Can't Create Memory Map");
        // The icon is there with its menu, so Exit can end the program.
        EXPECT_TRUE(dm.JvTrayIcon1->isVisible());
        EXPECT_EQ(dm.JvTrayIcon1->contextMenu(), dm.PopupMenu1.get());
        EXPECT_FALSE(dm.Monitoring());
        dm.miExit->trigger();
        EXPECT_TRUE(Application().Terminated());
        EXPECT_EQ(errors_.size(), 1u);
        dm_.reset();
        fs::remove_all(dir_ / "run" / options_.MapName);
    }
}

// A lock file that cannot be used (another user's, left by a run with sudo;
// a folder in its place) would make the tray count nothing, silently and for
// good. It is reported once at start and once at every Start, which leaves
// the tray idle; counting, clearing and the tick stay silent. Once the file
// is mended, Start works.
TEST_F(DataModuleTest, AnUnusableLockFileIsReportedAtStartAndAtStart)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string reason;
    };
    const Case cases[] = {
        {"another user's file",
         [](const fs::path& p) {
             WriteFile(p, "");
             ASSERT_EQ(::chown(p.c_str(), NobodyUid, NogroupGid), 0);
         },
         "it belongs to user nobody (uid 65534), not to user root (uid 0)"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "it is not a regular file but a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        Settings(LoopbackSettings("Start Connected=1\n"));
        Ranges(Range(1, "A"));
        const fs::path lock = dir_ / "run" / ("LOCK" + options_.MapName);
        fs::remove_all(lock);  // the mended file of the case before
        c.prepare(lock);
        const std::string report = "Cannot use the lock file " + lock.string() + ": " + c.reason;

        auto& dm = Create();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], report);
        EXPECT_FALSE(dm.Monitoring());
        dm.miStart->trigger();
        ASSERT_EQ(errors_.size(), 2u);
        EXPECT_EQ(errors_[1], report);
        EXPECT_FALSE(dm.Monitoring());
        EXPECT_EQ(Map().RangeName(0), "");

        dm.CountTraffic("1", 5);
        dm.ClearAllCounts1->trigger();
        dm.tHistoryTimer(dm.tHistory.get());
        dm.miStop->trigger();
        EXPECT_EQ(errors_.size(), 2u);

        fs::remove_all(lock);
        dm.miStart->trigger();
        EXPECT_EQ(errors_.size(), 2u) << errors_.back();
        EXPECT_TRUE(dm.Monitoring());
        EXPECT_EQ(Map().RangeName(0), "A");
        dm.miStop->trigger();
        dm_.reset();
    }
}

// Runs fn on the dialog once it is shown modally.
void OnDialog(const std::function<void(TfConfigurationDialog&)>& fn)
{
    QTimer::singleShot(0, [fn] {
        auto* dialog = dynamic_cast<TfConfigurationDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        fn(*dialog);
    });
}

TEST_F(DataModuleTest, ConfigurationOkStopsAndStoresTheChoices)
{
    Settings(LoopbackSettings("Start Connected=0\n"));
    Ranges(Range(1, "A"));
    auto& dm = Create();
    dm.StartMonitoring();
    ASSERT_TRUE(dm.Monitoring());
    dm.CountTraffic("1", 42);
    const std::string other = (dir_ / "elsewhere.ini").string();
    int shownIndex = -2;
    OnDialog([&](TfConfigurationDialog& d) {
        EXPECT_EQ(d.windowTitle().toStdString(), "Varno Configuration");
        EXPECT_EQ(d.cbAdaptor->count(), int(dm.Varno1->AdapterDescriptions().size()));
        shownIndex = d.cbAdaptor->currentIndex();
        // Adapters without a description show their device name.
        EXPECT_EQ(d.cbAdaptor->itemText(LoopbackIndex()).toStdString(), "lo");
        EXPECT_FALSE(d.cbStartConnected->isChecked());
        EXPECT_EQ(d.eFilename->text().toStdString(), options_.DefaultRangesFile);
        d.cbStartConnected->setChecked(true);
        d.eFilename->setText(QString::fromStdString(other));
        d.OKBtn->click();
    });
    dm.miConfigure->trigger();
    EXPECT_EQ(shownIndex, LoopbackIndex());
    EXPECT_FALSE(dm.Monitoring());
    EXPECT_EQ(Map().TotalAmount(0), 0);
    // The adapter's name comes after the three classic keys.
    EXPECT_EQ(ReadFile(options_.SettingsFile), "[Settings]\nAdaptor Index=" + std::to_string(LoopbackIndex())
                                                    + "\nStart Connected=1\nAllow Ranges File=" + other
                                                    + "\nAdaptor Name=lo\n");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(DataModuleTest, ConfigurationWithoutSettingsCreatesTheFile)
{
    auto& dm = Create();
    OnDialog([&](TfConfigurationDialog& d) {
        EXPECT_EQ(d.cbAdaptor->currentIndex(), d.cbAdaptor->count() > 0 ? 0 : -1);
        d.OKBtn->click();
    });
    dm.miConfigure->trigger();
    const int expected = dm.Varno1->AdapterDescriptions().empty() ? -1 : 0;
    const std::string name = expected < 0 ? std::string() : dm.Varno1->AdapterNames().at(0);
    EXPECT_EQ(ReadFile(options_.SettingsFile), "[Settings]\nAdaptor Index=" + std::to_string(expected)
                                                    + "\nStart Connected=0\nAllow Ranges File="
                                                    + options_.DefaultRangesFile + "\nAdaptor Name=" + name + "\n");
}

TEST_F(DataModuleTest, ConfigurationIndexPastTheListStoresMinusOne)
{
    Settings("[Settings]\nAdaptor Index=100000\n");
    auto& dm = Create();
    OnDialog([&](TfConfigurationDialog& d) {
        EXPECT_EQ(d.cbAdaptor->currentIndex(), -1);
        d.OKBtn->click();
    });
    dm.miConfigure->trigger();
    EXPECT_EQ(dm.Varno1->AdapterIndex, -1);
    EXPECT_NE(ReadFile(options_.SettingsFile).find("Adaptor Index=-1\n"), std::string::npos);
    dm.miStart->trigger();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "You must choose an adapter index");
}

TEST_F(DataModuleTest, ConfigurationCancelChangesNothing)
{
    const std::string settings = LoopbackSettings("Start Connected=0\n; a comment\n");
    Settings(settings);
    Ranges(Range(1, "A"));
    auto& dm = Create();
    dm.StartMonitoring();
    dm.CountTraffic("1", 42);
    OnDialog([&](TfConfigurationDialog& d) {
        d.cbAdaptor->setCurrentIndex(-1);
        d.cbStartConnected->setChecked(true);
        d.eFilename->setText("/somewhere/else.ini");
        d.CancelBtn->click();
    });
    dm.miConfigure->trigger();
    EXPECT_TRUE(dm.Monitoring());
    EXPECT_EQ(Map().TotalAmount(0), 42);
    EXPECT_EQ(ReadFile(options_.SettingsFile), settings);
}

} // namespace

namespace {

TEST_F(DataModuleTest, BrowseFillsTheFileNameOnlyWhenConfirmed)
{
    TfConfigurationDialog dialog;
    EXPECT_EQ(dialog.OpenDialog1->nameFilters(), QStringList({"Ini Files (*.ini)", "All Files (*)"}));
    EXPECT_EQ(dialog.SpeedButton1->focusPolicy(), Qt::NoFocus);
    dialog.eFilename->setText("/kept/as/typed.ini");

    QTimer::singleShot(0, [&] { dialog.OpenDialog1->reject(); });
    dialog.SpeedButton1Click();
    EXPECT_EQ(dialog.eFilename->text().toStdString(), "/kept/as/typed.ini");

    // A file in another folder, which need not exist yet.
    fs::create_directories(dir_ / "other");
    const fs::path chosen = dir_ / "other" / "new-ranges.ini";
    QTimer::singleShot(0, [&] {
        dialog.OpenDialog1->setDirectory(QString::fromStdString((dir_ / "other").string()));
        // What a user types into the file name box.
        auto* name = dialog.OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText("new-ranges.ini");
        QMetaObject::invokeMethod(dialog.OpenDialog1, "accept");
    });
    dialog.SpeedButton1Click();
    EXPECT_EQ(dialog.eFilename->text().toStdString(), chosen.string());
}

} // namespace

namespace {

// Whether the adapter has a carrier, asked of this namespace's own stack:
// /sys shows the namespace the test started in.
bool HasCarrier(const std::string& name)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool running = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
    if (s >= 0)
        ::close(s);
    return running;
}

// The kernel reports the carrier a moment later (up to a second when links
// changed just before), and the capture library lists adapters without a
// carrier after "any": an index taken before would name another adapter by
// the time the tray lists them.
void WaitForCarrier(const std::string& a, const std::string& b)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(HasCarrier(a) && HasCarrier(b)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(HasCarrier(a) && HasCarrier(b)) << "the veth pair " << a << " has no carrier";
}

// A veth pair in this test's own network namespace; removed at the end if
// the test has not removed it already.
class VethPair {
public:
    static constexpr const char* Capture = "varnocap0";
    static constexpr const char* Peer = "varnopeer0";
    VethPair() { Create(); }
    ~VethPair() { [[maybe_unused]] int r = std::system((std::string("ip link del ") + Capture + " 2>/dev/null").c_str()); }
    static void Create()
    {
        Sh(std::string("ip link add ") + Capture + " type veth peer name " + Peer + " && ip link set " + Capture
           + " up && ip link set " + Peer + " up");
        WaitForCarrier(Capture, Peer);
    }
};

// A veth pair of the given names for the length of a test, up or down; the
// other tests' fixed pair above waits for a carrier, which a pair that is
// down never gets.
class VethLink {
public:
    VethLink(std::string name, const std::string& peer, bool up) : name_(std::move(name))
    {
        Sh("ip link add " + name_ + " type veth peer name " + peer
           + (up ? " && ip link set " + name_ + " up && ip link set " + peer + " up" : ""));
        if (up)
            WaitForCarrier(name_, peer);
    }
    ~VethLink() { Remove(); }
    void Remove() { [[maybe_unused]] int r = std::system(("ip link del " + name_ + " 2>/dev/null").c_str()); }

private:
    std::string name_;
};

TEST_F(DataModuleTest, AnAdapterThatCannotBeOpenedIsNamedInTheReport)
{
    VethLink down("varnodown0", "varnodown1", false);
    Settings("[Settings]\nAdaptor Index=" + std::to_string(AdapterIndexOf("varnodown0")) + "\n");
    Ranges(Range(1, "A"));
    auto& dm = Create();
    ASSERT_EQ(dm.Varno1->AdapterNames().at(std::size_t(AdapterIndexOf("varnodown0"))), "varnodown0");
    dm.miStart->trigger();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "That device is not up\nAdapter: varnodown0");
    EXPECT_FALSE(dm.Monitoring());
}

// An adapter that comes or goes shifts the positions of the others: the
// stored name keeps the tray on its adapter, or Start says it is missing.
TEST_F(DataModuleTest, TheStoredAdapterNameFollowsItsAdapterWhenPositionsShift)
{
    const std::string moved = "varnob0";
    struct Case {
        const char* name;
        // The settings' adapter keys; "OLD" and "NEW" stand for the
        // adapter's position before and after the shift.
        std::string keys;
        // The adapter that Start captures on ("OLDPLACE": whatever now sits
        // at the old position) or, when empty, the error of Start.
        std::string captures;
        std::string error;
        bool noted;  // whether standard error tells of the move
        // The adapter that the configuration dialog shows selected, then stores.
        std::string selected;
    };
    const Case cases[] = {
        {"no name stored: the old position, as ever", "Adaptor Index=OLD\n", "OLDPLACE", "", false, "OLDPLACE"},
        {"the name matches the position", "Adaptor Index=NEW\nAdaptor Name=" + moved + "\n", moved, "", false, moved},
        {"the name is elsewhere in the list", "Adaptor Index=OLD\nAdaptor Name=" + moved + "\n", moved, "", true,
         moved},
        {"the name is missing", "Adaptor Index=OLD\nAdaptor Name=varnoa0\n", "",
         "Adapter varnoa0 was not found; choose an adapter in Configure", false, ""},
    };
    Ranges(Range(1, "All"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        // Pair a, made first, comes first in the list; when it goes, b moves up.
        auto a = std::make_unique<VethLink>("varnoa0", "varnoa1", true);
        VethLink b(moved, "varnob1", true);
        const int oldIndex = AdapterIndexOf(moved);
        a.reset();
        const int newIndex = AdapterIndexOf(moved);
        ASSERT_GE(newIndex, 0);
        ASSERT_NE(oldIndex, newIndex) << "the list did not shift";
        std::string keys = c.keys;
        keys = std::regex_replace(keys, std::regex("OLD"), std::to_string(oldIndex));
        keys = std::regex_replace(keys, std::regex("NEW"), std::to_string(newIndex));
        Settings("[Settings]\n" + keys);

        ::testing::internal::CaptureStderr();
        auto& dm = Create();
        const auto& names = dm.Varno1->AdapterNames();
        ASSERT_LT(std::size_t(oldIndex), names.size());
        const std::string oldPlace = names[std::size_t(oldIndex)];
        ASSERT_NE(oldPlace, moved);
        const auto resolve = [&](const std::string& n) { return n == "OLDPLACE" ? oldPlace : n; };
        dm.miStart->trigger();
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            ASSERT_TRUE(errors_.empty()) << errors_[0];
            EXPECT_TRUE(dm.Monitoring());
            EXPECT_NE(err.find("Varno Tray: capture started on " + resolve(c.captures) + "\n"), std::string::npos)
                << err;
        } else {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], c.error);
            EXPECT_FALSE(dm.Monitoring());
        }
        const std::string note = "Varno Tray: adapter " + moved + " has moved from index " + std::to_string(oldIndex)
                                 + " to " + std::to_string(newIndex) + "; capturing on it\n";
        EXPECT_EQ(err.find(note) != std::string::npos, c.noted) << err;

        // The dialog shows the adapter that the name stands for, and OK
        // stores its position and name.
        std::string shown = "?";
        OnDialog([&](TfConfigurationDialog& d) {
            const int i = d.cbAdaptor->currentIndex();
            shown = i < 0 ? std::string() : names.at(std::size_t(i));
            d.OKBtn->click();
        });
        dm.miConfigure->trigger();
        const std::string selected = resolve(c.selected);
        EXPECT_EQ(shown, selected);
        const auto at = std::find(names.begin(), names.end(), selected);
        const int storedIndex = selected.empty() ? -1 : int(at - names.begin());
        TIniFile stored(options_.SettingsFile);
        EXPECT_EQ(stored.ReadString("Settings", "Adaptor Index", "?"), std::to_string(storedIndex));
        EXPECT_EQ(stored.ReadString("Settings", "Adaptor Name", "?"), selected);
        dm_.reset();
    }
}

TEST_F(DataModuleTest, TheDialogMarksAdaptersThatCannotBeCounted)
{
    VethLink up("varnoup0", "varnoup1", true);
    VethLink down("varnodn0", "varnodn1", false);
    VethLink gone("varnogone0", "varnogone1", true);
    // A tunnel gives raw IP packets, which are counted; nothing reads it,
    // so it has no carrier, which does not matter here.
    Sh("ip tuntap add dev varnotun0 mode tun && ip link set varnotun0 up");
    struct Case {
        std::string adapter;
        std::string mark;  // empty: none
    };
    const Case cases[] = {
        {"varnoup0", ""},
        {"lo", ""},
        {"varnodn0", " [cannot be counted: not up]"},
        // Linux cooked and raw IP.
        {"any", ""},
        {"varnotun0", ""},
        {"varnogone0", " [cannot be counted: not found]"},
    };
    auto& dm = Create();
    // Gone after the tray listed the adapters.
    gone.Remove();
    const auto& names = dm.Varno1->AdapterNames();
    const auto& descriptions = dm.Varno1->AdapterDescriptions();
    std::map<std::string, std::string> shown;
    OnDialog([&](TfConfigurationDialog& d) {
        for (int i = 0; i < d.cbAdaptor->count(); ++i)
            shown[names.at(std::size_t(i))] = d.cbAdaptor->itemText(i).toStdString();
        d.CancelBtn->click();
    });
    dm.miConfigure->trigger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        const auto at = std::find(names.begin(), names.end(), c.adapter);
        ASSERT_NE(at, names.end());
        const std::string& description = descriptions.at(std::size_t(at - names.begin()));
        EXPECT_EQ(shown[c.adapter], c.adapter + (description.empty() ? "" : " (" + description + ")") + c.mark);
    }
}

TEST_F(DataModuleTest, ACaptureThatEndsByItselfIsReportedOnceAndTheTrayStops)
{
    struct Case {
        const char* name;
        std::string command;
    };
    const Case cases[] = {
        {"the adapter is deleted", std::string("ip link del ") + VethPair::Capture},
        {"its peer is deleted, taking the pair with it", std::string("ip link del ") + VethPair::Peer},
    };
    // The capture's own text, then libpcap's reason and the adapter.
    const std::string report = std::string("Snoop Error: pcap_next_ex return -1\nThe interface disappeared\nAdapter: ")
                               + VethPair::Capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        VethPair pair;
        const int index = AdapterIndexOf(VethPair::Capture);
        ASSERT_GE(index, 0);
        Settings("[Settings]\nAdaptor Index=" + std::to_string(index) + "\n");
        Ranges(Range(1, "All") + Range(2, "Other"));
        auto& dm = Create();
        // The tray lists the adapters for itself: the index must name the
        // same one there.
        ASSERT_LT(std::size_t(index), dm.Varno1->AdapterNames().size());
        ASSERT_EQ(dm.Varno1->AdapterNames()[std::size_t(index)], VethPair::Capture);
        dm.miStart->trigger();
        ASSERT_TRUE(errors_.empty()) << errors_[0];
        ASSERT_TRUE(dm.Monitoring());
        const fs::path dump = dm.Varno1->DumpFileName();
        ASSERT_TRUE(fs::exists(dump));
        dm.CountTraffic("1,2", 100);
        ASSERT_EQ(Map().TotalAmount(1), 100);

        Sh(c.command);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !dm.Monitoring(); }, std::chrono::seconds(10)))
            << "the tray still shows Monitoring";
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], report);
        // Idle as Stop leaves it.
        EXPECT_TRUE(dm.miStart->isEnabled());
        EXPECT_FALSE(dm.miStop->isEnabled());
        EXPECT_FALSE(dm.tHistory->Enabled());
        EXPECT_FALSE(dm.Varno1->Capturing());
        EXPECT_FALSE(fs::exists(dump));
        EXPECT_EQ(Map().TotalAmount(0), 0);
        EXPECT_EQ(Map().PeriodAmount(1), 0);
        EXPECT_EQ(Map().TotalAmount(1), 0);
        EXPECT_EQ(Map().RangeName(1), "Other");
        EXPECT_EQ(dm.JvTrayIcon1->toolTip().toStdString(), TdmVarnoTrafficCounts::PlainToolTip);
        EXPECT_EQ(dm.Counters().State().IdleReason, "The capture ended: " + report);

        // Reported once: more than two periods later there is nothing new.
        ProcessEventsUntil([&] { return errors_.size() > 1; }, std::chrono::milliseconds(2500));
        EXPECT_EQ(errors_.size(), 1u);

        // The adapter back, Start works again.
        VethPair::Create();
        dm.miStart->trigger();
        EXPECT_EQ(errors_.size(), 1u);
        EXPECT_TRUE(dm.Monitoring());
        EXPECT_TRUE(dm.Varno1->Capturing());
        dm_.reset();
    }
}

TEST_F(DataModuleTest, TheTooltipShowsTheCaptureFiguresWhileMonitoring)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "All"));
    auto& dm = Create();
    EXPECT_EQ(dm.JvTrayIcon1->toolTip().toStdString(), TdmVarnoTrafficCounts::PlainToolTip);
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int sent = 20;
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(s);

    // The range's rate under the program's line, then the capture's figures.
    const std::regex figures("Varno Tray - network traffic counter\nAll  [0-9.]+ (B|KiB|MiB)/s\n"
                             "Capture: received ([0-9]+), dropped ([0-9]+)");
    std::smatch m;
    std::string tip;
    // Refreshed by the history tick.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            tip = dm.JvTrayIcon1->toolTip().toStdString();
            return std::regex_match(tip, m, figures) && std::stoul(m[2].str()) >= unsigned(sent);
        },
        std::chrono::seconds(10)))
        << tip;
    EXPECT_EQ(m[3].str(), "0");
    // The menu keeps its items.
    EXPECT_EQ(dm.PopupMenu1->actions().size(), 9);

    dm.miStop->trigger();
    EXPECT_EQ(dm.JvTrayIcon1->toolTip().toStdString(), TdmVarnoTrafficCounts::PlainToolTip);
    EXPECT_TRUE(errors_.empty());
}

// The window's figures, read as a screen reader or a copy reads them: the
// exact amounts behind each row.
struct WindowRow {
    std::string name;
    std::string period;  // exact, "N bytes"
    std::string total;
    std::string shownPeriod;  // as displayed
    std::string shownTotal;
};

std::vector<WindowRow> WindowRows(TfVarnoCounters& w)
{
    auto* table = w.tvRanges->model();
    auto text = [&](int row, int column, int role) { return table->data(table->index(row, column), role).toString().toStdString(); };
    std::vector<WindowRow> rows;
    for (int r = 0; r < table->rowCount(); ++r)
        rows.push_back({text(r, TCountersTableModel::ColName, Qt::DisplayRole),
                        text(r, TCountersTableModel::ColPeriod, Qt::AccessibleDescriptionRole),
                        text(r, TCountersTableModel::ColTotal, Qt::AccessibleDescriptionRole),
                        text(r, TCountersTableModel::ColPeriod, Qt::DisplayRole),
                        text(r, TCountersTableModel::ColTotal, Qt::DisplayRole)});
    return rows;
}

std::vector<WindowRow> BlockRows(TVarnoTraySharedMemoryMap& map, int count)
{
    std::vector<WindowRow> rows;
    for (int i = 0; i < count; ++i) {
        const TRangeRecord r = map.Record(i);
        rows.push_back({r.Name, std::to_string(r.LastPeriodAmount) + " bytes", std::to_string(r.TotalAmount) + " bytes",
                        FormatAmount(double(r.LastPeriodAmount)), FormatAmount(double(r.TotalAmount))});
    }
    return rows;
}

void PrintTo(const WindowRow& r, std::ostream* os)
{
    *os << r.name << ": " << r.period << " (" << r.shownPeriod << "), " << r.total << " (" << r.shownTotal << ")";
}

bool operator==(const WindowRow& a, const WindowRow& b)
{
    return a.name == b.name && a.period == b.period && a.total == b.total && a.shownPeriod == b.shownPeriod
           && a.shownTotal == b.shownTotal;
}

// Points drawn per range in the chart, by series name.
std::map<std::string, int> ChartPoints(TfVarnoCounters& w)
{
    std::map<std::string, int> points;
    for (auto* series : w.cvRates->chart()->series())
        points[series->name().toStdString()] = int(static_cast<QLineSeries*>(series)->count());
    return points;
}

TEST_F(DataModuleTest, TheCountersWindowShowsTheBlocksAmountsOnceAPeriod)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "Web") + Range(2, "Mail") + Range(3, "DNS"));
    auto& dm = Create();
    // Nothing is made before it is asked for.
    EXPECT_EQ(dm.CountersWindow(), nullptr);
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());
    dm.ShowCountersWindow();
    TfVarnoCounters& w = *dm.CountersWindow();
    EXPECT_EQ(w.windowTitle().toStdString(), "Varno Counters");
    EXPECT_EQ(w.lState->text().toStdString(), "Monitoring on lo");
    ASSERT_EQ(w.tvRanges->model()->rowCount(), 3);

    // Each period's amounts per range, as lists of matched ranges.
    const struct {
        std::vector<std::pair<std::string, int>> packets;
        std::vector<std::string> tooltipOrder;  // busiest first
    } periods[] = {
        {{{"1", 1500}, {"1,3", 60}}, {"Web", "DNS", "Mail"}},
        {{{"2", 40}, {"2", 40}, {"3", 100000}}, {"DNS", "Mail", "Web"}},
        {{}, {"Web", "Mail", "DNS"}},
        {{{"1,2,3", 2000000}}, {"Web", "Mail", "DNS"}},
    };
    int ticks = 0;
    for (const auto& p : periods) {
        SCOPED_TRACE("period " + std::to_string(ticks + 1));
        for (const auto& [ranges, amount] : p.packets)
            dm.CountTraffic(ranges, amount);
        // Between ticks the window shows the last closed period, whatever
        // comes in meanwhile.
        const auto before = WindowRows(w);
        dm.CountTraffic("1", 1);
        EXPECT_EQ(WindowRows(w), before);
        dm.tHistoryTimer(dm.tHistory.get());
        ++ticks;
        EXPECT_EQ(WindowRows(w), BlockRows(Map(), 3));
        // The chart moved by one period.
        EXPECT_EQ(ChartPoints(w), (std::map<std::string, int>{{"1 Web", ticks}, {"2 Mail", ticks}, {"3 DNS", ticks}}));
        std::string lines;
        for (const auto& name : p.tooltipOrder)
            lines += "\n" + name + "  [0-9.]+ (B|KiB|MiB|GiB)/s";
        const std::string tip = dm.JvTrayIcon1->toolTip().toStdString();
        EXPECT_TRUE(std::regex_match(tip, std::regex("Varno Tray - network traffic counter" + lines + "\nCapture: .*")))
            << tip;
    }

    // A copy holds the exact figures of every row.
    w.CopyRows();
    const std::string copied = QApplication::clipboard()->text().toStdString();
    std::istringstream lines(copied);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Range\tName\tRate (bytes/s)\tLast period (bytes)\tTotal (bytes)");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("([0-9]+)\t([A-Za-z]+)\t([0-9.]+)\t([0-9]+)\t([0-9]+)"))) << line;
        EXPECT_EQ(m[1].str(), std::to_string(i + 1));
        EXPECT_EQ(m[2].str(), Map().RangeName(i));
        EXPECT_EQ(m[4].str(), std::to_string(Map().LastPeriodAmount(i)));
        EXPECT_EQ(m[5].str(), std::to_string(Map().TotalAmount(i) - Map().PeriodAmount(i)));
    }

    // Hidden, the window is left alone: the chart does not move.
    w.hide();
    dm.CountTraffic("2", 10);
    dm.tHistoryTimer(dm.tHistory.get());
    dm.tHistoryTimer(dm.tHistory.get());
    EXPECT_EQ(ChartPoints(w)["2 Mail"], ticks);
    // Shown again, it catches up from the ring.
    dm.ShowCountersWindow();
    EXPECT_EQ(ChartPoints(w)["2 Mail"], ticks + 2);
    EXPECT_EQ(WindowRows(w), BlockRows(Map(), 3));

    // A range left out of the chart by its check box.
    auto* table = w.tvRanges->model();
    ASSERT_TRUE(table->setData(table->index(1, TCountersTableModel::ColNumber), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(ChartPoints(w), (std::map<std::string, int>{{"1 Web", ticks + 2}, {"3 DNS", ticks + 2}}));

    // Clear All Counts shows at once, with the time of the clear.
    dm.ClearAllCounts1->trigger();
    EXPECT_EQ(WindowRows(w)[0].total, "0 bytes");
    EXPECT_TRUE(std::regex_match(
        table->headerData(TCountersTableModel::ColTotal, Qt::Horizontal).toString().toStdString(),
        std::regex("Total since [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));

    dm.miStop->trigger();
    EXPECT_TRUE(std::regex_match(w.lState->text().toStdString(),
                                 std::regex("Idle - last capture, libpcap: received [0-9]+, dropped 0")))
        << w.lState->text().toStdString();
    EXPECT_EQ(WindowRows(w), BlockRows(Map(), 3));

    // Start again with the same ranges: a new chart, the same choice of
    // ranges in it.
    dm.miStart->trigger();
    EXPECT_EQ(ChartPoints(w), (std::map<std::string, int>{{"1 Web", 0}, {"3 DNS", 0}}));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(DataModuleTest, TheIconIsColouredWhileMonitoringAndGreyWhileIdle)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "A"));
    auto& dm = Create();
    // A pixel of the upward arrow, and how far its colour is from a grey.
    auto arrowColour = [&] {
        const QColor c = dm.JvTrayIcon1->icon().pixmap(16, 16).toImage().pixelColor(5, 10);
        return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
    };
    const struct {
        const char* state;
        QAction* item;
        bool coloured;
    } steps[] = {{"at start", nullptr, false}, {"after Start", dm.miStart, true}, {"after Stop", dm.miStop, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.state);
        if (s.item)
            s.item->trigger();
        ASSERT_EQ(dm.Monitoring(), s.coloured);
        if (s.coloured)
            EXPECT_GT(arrowColour(), 60);
        else
            EXPECT_LT(arrowColour(), 8);
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(DataModuleTest, ALeftClickOnTheIconOpensAndHidesTheWindow)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "A"));
    auto& dm = Create();
    auto click = [&](QSystemTrayIcon::ActivationReason reason) { emit dm.JvTrayIcon1->activated(reason); };
    click(QSystemTrayIcon::Trigger);
    ASSERT_NE(dm.CountersWindow(), nullptr);
    TfVarnoCounters& w = *dm.CountersWindow();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.lState->text().toStdString(), "Idle");
    ASSERT_TRUE(ProcessEventsUntil([&] { return w.isActiveWindow(); }, std::chrono::seconds(5)));
    // In front: the click hides it; the next one brings it back.
    click(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(w.isVisible());
    click(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isVisible());
    // A double-click's second click only shows: hidden or in front, the
    // window is there afterwards.
    click(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(w.isVisible());
    click(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(w.isVisible());
    click(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(w.isVisible());
    // The context menu, a middle click: not the window's business.
    click(QSystemTrayIcon::Context);
    click(QSystemTrayIcon::MiddleClick);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(dm.PopupMenu1->actions().size(), 9);
    EXPECT_FALSE(Application().Terminated());
}

TEST_F(DataModuleTest, WithoutATrayHostTheWindowOpensAtStartAndEndsTheProgramWhenClosed)
{
    // Qt's offscreen platform has no tray.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    options_.ShowTrayIcon = true;
    Settings(LoopbackSettings("Start Connected=1\n"));
    Ranges(Range(1, "A"));
    auto& dm = Create();
    ASSERT_NE(dm.CountersWindow(), nullptr);
    EXPECT_TRUE(dm.CountersWindow()->isVisible());
    EXPECT_TRUE(dm.Monitoring());
    dm.CountTraffic("1", 42);
    // Closed, it does what Exit does: there is no icon to come back to.
    dm.CountersWindow()->close();
    EXPECT_TRUE(Application().Terminated());
    EXPECT_FALSE(dm.Monitoring());
    EXPECT_EQ(Map().TotalAmount(0), 0);
    EXPECT_TRUE(errors_.empty());
}

// Runs a stretch of the test with the file rights of user "nobody" (root
// reads and writes anything); the real user ids stay, so root comes back.
class AsNobody {
public:
    explicit AsNobody(bool active) : active_(active)
    {
        if (active_) {
            EXPECT_EQ(::setegid(65534), 0);
            EXPECT_EQ(::seteuid(65534), 0);
        }
    }
    ~AsNobody()
    {
        if (active_) {
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
    }

private:
    bool active_;
};

TEST_F(DataModuleTest, SettingsFilesThatCannotBeReadOrWrittenAreReportedAndKept)
{
    const fs::path conf = dir_ / "conf";
    const fs::path file = conf / "VarnoTray.ini";
    options_.SettingsFile = file.string();
    const std::string lo = std::to_string(LoopbackIndex());
    const std::string valid = "[Settings]\nAdaptor Index=" + lo + "\nStart Connected=0\n";
    const std::string cannotRead = "Cannot read " + file.string() + ": ";
    const std::string cannotWrite = "Unable to write to " + file.string();

    auto tmpfs = [&](const char* options) {
        Sh("mount -t tmpfs -o " + std::string(options) + " varno-test " + conf.string());
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool asNobody;
        // The error of Start; empty: Start monitors.
        std::string startError;
        // Whether OK in the configuration dialog can store the choices.
        bool saves;
    };
    const Case cases[] = {
        {"a directory in its place", [&] { fs::create_directories(file / "sub"); }, false,
         cannotRead + "not a regular file", false},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false,
         cannotRead + "not a regular file", false},
        {"larger than the limit",
         [&] {
             std::string big;
             while (big.size() <= size_t(TTraySettingsFile::MaxFileSize))
                 big += "; a comment line that makes the settings file grow beyond any use\n";
             WriteFile(file, big + valid);
         },
         false, cannotRead + "larger than 1048576 bytes", false},
        {"owned by root and unreadable for the user",
         [&] {
             WriteFile(file, valid);
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
             // The folder lets the user replace the file: only reading it fails.
             fs::permissions(conf, fs::perms::all, fs::perm_options::replace);
         },
         true, cannotRead + "Permission denied", false},
        {"in a folder the user cannot write",
         [&] {
             WriteFile(file, valid);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         true, "", false},
        {"on a read-only file system",
         [&] {
             tmpfs("size=1m");
             WriteFile(file, valid);
             Sh("mount -o remount,ro " + conf.string());
         },
         false, "", false},
        {"on a full file system",
         [&] {
             tmpfs("size=64k");
             WriteFile(file, valid);
             std::ofstream filler(conf / "filler", std::ios::binary);
             const std::string block(4096, 'f');
             while (filler.write(block.data(), block.size()) && filler.flush()) {
             }
         },
         false, "", false},
        {"a plain file", [&] { WriteFile(file, valid); }, false, "", true},
        {"a link to the file",
         [&] {
             WriteFile(conf / "real.ini", valid);
             fs::create_symlink("real.ini", file);
         },
         false, "", true},
        {"a file of the user's that root saves",
         [&] {
             WriteFile(file, valid);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         },
         false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        fs::create_directories(conf);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::replace);
        c.prepare();
        if (::testing::Test::HasFatalFailure())
            return;
        const bool regular = fs::is_regular_file(file);
        const bool link = fs::is_symlink(file);
        struct stat owner {};
        ::stat(file.c_str(), &owner);
        const std::string before = regular ? ReadFile(file) : std::string();
        auto& dm = Create();
        // The creation reads "Start Connected" as root: it meets the same
        // failure as Start, when root does.
        if (!c.asNobody && !c.startError.empty()) {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], c.startError);
        } else {
            EXPECT_TRUE(errors_.empty()) << errors_[0];
        }
        errors_.clear();
        {
            AsNobody nobody(c.asNobody);
            // Starting as nobody fails for want of capture rights; only the
            // settings failures are the subject here.
            if (!c.asNobody || !c.startError.empty()) {
                dm.miStart->trigger();
                if (c.startError.empty()) {
                    EXPECT_TRUE(errors_.empty()) << errors_[0];
                    EXPECT_TRUE(dm.Monitoring());
                } else {
                    ASSERT_EQ(errors_.size(), 1u);
                    EXPECT_EQ(errors_[0], c.startError);
                    EXPECT_FALSE(dm.Monitoring());
                }
            }
            errors_.clear();
            OnDialog([&](TfConfigurationDialog& d) {
                d.cbStartConnected->setChecked(true);
                d.OKBtn->click();
            });
            dm.miConfigure->trigger();
        }
        EXPECT_FALSE(dm.Monitoring());
        if (c.saves) {
            EXPECT_TRUE(errors_.empty()) << errors_[0];
            EXPECT_EQ(ReadFile(file), "[Settings]\nAdaptor Index=" + lo + "\nStart Connected=1\nAllow Ranges File="
                                          + options_.DefaultRangesFile + "\nAdaptor Name=lo\n");
            // The same file: a link stays a link, its owner and mode stay.
            struct stat now {};
            ::stat(file.c_str(), &now);
            EXPECT_EQ(fs::is_symlink(file), link);
            EXPECT_EQ(now.st_uid, owner.st_uid);
            EXPECT_EQ(now.st_mode, owner.st_mode);
        } else {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_EQ(errors_[0], cannotWrite);
            // Nothing half-written: the old file as it was.
            EXPECT_EQ(fs::is_regular_file(file), regular);
            if (regular) {
                EXPECT_EQ(ReadFile(file), before);
            }
        }
        for (const auto& entry : fs::directory_iterator(conf)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "VarnoTray.ini" || name == "filler" || name == "real.ini")
                << "left behind: " << name;
        }
        dm_.reset();
        ::umount2(conf.c_str(), MNT_DETACH);
        fs::remove_all(conf);
    }
}

TEST_F(DataModuleTest, BinaryBytesInTheSettingsAreReadAroundAndKept)
{
    // A ranges file whose name is not UTF-8, which Linux allows.
    const std::string rangesName = (dir_ / "r\xe9sum\xe9.ini").string();
    WriteFile(rangesName, Range(1, "Binary"));
    using namespace std::string_literals;
    const std::string head = "\x00\x01\xff\xfe binary\n"s + std::string(5000, '\xff') + "\n"
                             + "; \x80\x81\n[\xc3\x28]\nKey=\x00\x00\n"s;
    const std::string settingsStart = "[Settings]\nAdaptor Index=" + std::to_string(LoopbackIndex())
                                      + "\nAllow Ranges File=" + rangesName + "\n";
    const std::string tail = "Start Connected=0\n[Other]\nx=\xff\x00y\n"s;
    Settings(head + settingsStart + tail);
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(errors_.empty()) << errors_[0];
    EXPECT_TRUE(dm.Monitoring());
    ASSERT_EQ(dm.Varno1->AllowRanges.size(), 1u);
    EXPECT_EQ(Map().RangeName(0), "Binary");

    OnDialog([&](TfConfigurationDialog& d) {
        d.cbStartConnected->setChecked(true);
        d.OKBtn->click();
    });
    dm.miConfigure->trigger();
    EXPECT_TRUE(errors_.empty()) << errors_[0];
    // Only the changed value differs; the name of the ranges file keeps its bytes.
    std::string expected = head + settingsStart + tail;
    expected.replace(expected.find("Start Connected=0"), 17, "Start Connected=1\nAdaptor Name=lo");
    EXPECT_EQ(ReadFile(options_.SettingsFile), expected);
}

} // namespace

// Every counted byte reaches the history once: the closed periods at the
// ticks, written every ten seconds, and the part of a period that Clear All
// Counts, Stop or Exit cuts short, written at once.
TEST_F(DataModuleTest, HistoryGetsEveryCountedByteOnce)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "Web") + Range(2, "Mail"));
    auto& dm = Create();
    using Sums = std::map<std::string, std::int64_t>;
    enum Action { Count1, Count12, Tick, Clear, Stop, Start, Exit };
    struct Step {
        Action Do;
        std::int64_t Advance;
        Sums Expected;
    };
    const Step steps[] = {
        {Start, 0, {}},
        {Count1, 0, {}},          // 100 to Web
        {Tick, 1, {}},            // closed, held in memory
        {Count12, 0, {}},         // 50 to both
        {Tick, 8, {}},
        {Tick, 1, {{"Web", 150}, {"Mail", 50}}}, // ten seconds on: written
        {Count1, 0, {{"Web", 150}, {"Mail", 50}}},
        {Clear, 0, {{"Web", 250}, {"Mail", 50}}}, // cut short, written
        {Tick, 1, {{"Web", 250}, {"Mail", 50}}},  // nothing left to add
        {Count12, 0, {{"Web", 250}, {"Mail", 50}}},
        {Stop, 0, {{"Web", 300}, {"Mail", 100}}},
        {Stop, 0, {{"Web", 300}, {"Mail", 100}}}, // a clear of nothing
        {Start, 0, {{"Web", 300}, {"Mail", 100}}},
        {Count12, 0, {{"Web", 300}, {"Mail", 100}}},
        {Tick, 1, {{"Web", 300}, {"Mail", 100}}},
        {Count1, 0, {{"Web", 300}, {"Mail", 100}}},
        {Exit, 0, {{"Web", 450}, {"Mail", 150}}},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        now_ += step.Advance;
        switch (step.Do) {
        case Count1:
            dm.CountTraffic("1", 100);
            break;
        case Count12:
            dm.CountTraffic("1,2", 50);
            break;
        case Tick:
            dm.tHistoryTimer(dm.tHistory.get());
            break;
        case Clear:
            dm.ClearAllCounts1->trigger();
            break;
        case Stop:
            dm.StopMonitoring();
            break;
        case Start:
            dm.miStart->trigger();
            ASSERT_TRUE(dm.Monitoring());
            break;
        case Exit:
            dm.miExit->trigger();
            break;
        }
        EXPECT_EQ(HistorySums(options_.HistoryFile), step.Expected);
    }
    EXPECT_TRUE(errors_.empty());
    EXPECT_TRUE(messages_.empty());
}

// A history file that cannot be written is told once; counting goes on, the
// file is left alone, and what was held is written once it can be.
TEST_F(DataModuleTest, HistoryFaultIsToldOnceAndNothingIsLost)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "Web"));
    WriteFile(options_.HistoryFile, "not a history file");
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());
    for (int tick = 0; tick < 30; ++tick) {
        dm.CountTraffic("1", 10);
        now_ += 1;
        dm.tHistoryTimer(dm.tHistory.get());
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(Map().LastPeriodAmount(0), 10);
    EXPECT_EQ(Map().TotalAmount(0), 300);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find(options_.HistoryFile), std::string::npos) << messages_[0];
    EXPECT_TRUE(dm.History().Faulty());
    EXPECT_EQ(ReadFile(options_.HistoryFile), "not a history file");

    fs::remove(options_.HistoryFile);
    dm.CountTraffic("1", 5);
    dm.miStop->trigger();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dm.History().Faulty());
    EXPECT_EQ(HistorySums(options_.HistoryFile), (std::map<std::string, std::int64_t>{{"Web", 305}}));
    EXPECT_EQ(messages_.size(), 1u);
}

// 80 % and 100 % of a monthly quota are each told once a quota month, also
// by the next run; a quota that cannot be read is told at Start and leaves
// its range without one.
TEST_F(DataModuleTest, QuotaMarksAreNotifiedOncePerMonth)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "Web") + "Monthly Quota=1 kB\n" + Range(2, "Mail") + "Monthly Quota=lots\n" + Range(3, "Free"));
    struct Step {
        const char* Traffic; // counted before the step
        int Bytes;
        bool Restart;        // Exit, then a new tray
        std::vector<std::string> Notices; // this run's, so far
    };
    const Step steps[] = {
        {"1,2,3", 700, false, {}},
        {"1", 100, false, {"\"Web\" has used 80 % of its monthly quota: 800 B of 1000 B."}},
        {"1", 150, false, {"\"Web\" has used 80 % of its monthly quota: 800 B of 1000 B."}},
        {"1", 0, true, {}},
        {"1,3", 60, false, {"\"Web\" has used 100 % of its monthly quota: 1010 B of 1000 B."}},
    };
    auto& first = Create();
    first.miStart->trigger();
    ASSERT_TRUE(first.Monitoring());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("Range 2 \"Mail\": Monthly Quota 'lots'"), std::string::npos) << messages_[0];
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        if (step.Restart) {
            dm_->miExit->trigger();
            dm_.reset();
            Application().ResetTerminated();
            Create().miStart->trigger();
            ASSERT_TRUE(dm_->Monitoring());
        }
        dm_->CountTraffic(step.Traffic, step.Bytes);
        now_ += THistoryRecorder::FlushSeconds;
        dm_->tHistoryTimer(dm_->tHistory.get());
        EXPECT_EQ(dm_->QuotaNotices(), step.Notices);
    }
}

// The window's History tab: today's bar of each range holds what was
// counted, and a range with a quota shows this quota month's use.
TEST_F(DataModuleTest, HistoryTabShowsDailyTotalsAndQuotaUse)
{
    Settings(LoopbackSettings());
    Ranges(Range(1, "Web") + "Monthly Quota=10 kB\n" + Range(2, "Mail"));
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());
    dm.CountTraffic("1", 500);
    dm.tHistoryTimer(dm.tHistory.get());
    dm.CountTraffic("1,2", 200);
    dm.CountTraffic("2", 100);
    dm.ShowCountersWindow();
    auto& w = *dm.CountersWindow();
    EXPECT_FALSE(w.HistoryShown());
    w.twPages->setCurrentIndex(1);
    ASSERT_TRUE(w.HistoryShown());
    // The open period is not history yet: the tick closes it.
    now_ += 1;
    dm.tHistoryTimer(dm.tHistory.get());
    now_ += THistoryRecorder::FlushSeconds;
    dm.tHistoryTimer(dm.tHistory.get());

    std::map<std::string, std::vector<double>> bars;
    for (auto* series : w.cvHistory->chart()->series())
        for (QBarSet* set : static_cast<QBarSeries*>(series)->barSets())
            for (int i = 0; i < set->count(); ++i)
                bars[set->label().toStdString()].push_back(set->at(i));
    ASSERT_EQ(bars.size(), 2u);
    ASSERT_EQ(bars["1 Web"].size(), 30u);
    EXPECT_EQ(bars["1 Web"].back(), 700);
    EXPECT_EQ(bars["2 Mail"].back(), 300);
    EXPECT_EQ(std::accumulate(bars["1 Web"].begin(), bars["1 Web"].end(), 0.0), 700);
    EXPECT_NE(w.lQuotas->text().toStdString().find("1 Web: 700 B of 9.8 KiB (7 %) since"), std::string::npos)
        << w.lQuotas->text().toStdString();
}

namespace {

// Texts that a chart view draws, as a reader sees them (rich text
// rendered): its title, axis titles and legend labels.
std::set<std::string> DrawnTexts(QChartView* view)
{
    std::set<std::string> texts;
    for (QGraphicsItem* item : view->scene()->items())
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item))
            texts.insert(text->toPlainText().toStdString());
    return texts;
}

} // namespace

// A range's name shows as written wherever Qt could take it for rich text:
// the window's labels, both charts' legends and the icon's tooltip. Neither
// a heading nor an image comes of it, and a name holding "%3" is not filled
// in with a figure.
TEST_F(DataModuleTest, NamesFromTheRangesFileShowAsWritten)
{
    const std::string hostile = "<h1 style=\"color:red\">HACKED</h1><img src=\"file:///etc/hostname\">";
    const std::string percent = "<b>%3</b> & %1";
    Settings(LoopbackSettings());
    Ranges(Range(1, hostile) + "Monthly Quota=10 kB\n" + Range(2, percent) + "Monthly Quota=1 MB\n");
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());
    dm.CountTraffic("1,2", 500);
    dm.ShowCountersWindow();
    auto& w = *dm.CountersWindow();
    w.twPages->setCurrentIndex(1);
    ASSERT_TRUE(w.HistoryShown());
    now_ += THistoryRecorder::FlushSeconds;
    dm.tHistoryTimer(dm.tHistory.get());
    // Qt Charts lays out a legend when its view is shown.
    QApplication::processEvents();
    const std::set<std::string> history = DrawnTexts(w.cvHistory);
    w.twPages->setCurrentIndex(0);
    QApplication::processEvents();
    const std::set<std::string> rates = DrawnTexts(w.cvRates);

    // The block holds the first 32 bytes of a name; the history all of it.
    const std::string stored(TVarnoTraySharedMemoryMap::StoredName(hostile));
    ASSERT_EQ(stored, "<h1 style=\"color:red\">HACKED</h1");
    for (QLabel* label : {w.lState, w.lQuotas, w.lHint})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    const std::string quotas = w.lQuotas->text().toStdString();
    EXPECT_NE(quotas.find("1 " + hostile + ": 500 B of 9.8 KiB (5 %) since "), std::string::npos) << quotas;
    EXPECT_NE(quotas.find("2 " + percent + ": 500 B of 976.6 KiB (0 %) since "), std::string::npos) << quotas;

    EXPECT_TRUE(rates.count("1 " + stored) && rates.count("2 " + percent)) << ::testing::PrintToString(rates);
    EXPECT_TRUE(history.count("1 " + hostile) && history.count("2 " + percent)) << ::testing::PrintToString(history);

    // The tooltip begins with a fixed line, so Qt never takes it for rich
    // text, whatever the names below it.
    dm.tHistoryTimer(dm.tHistory.get());
    const QString tip = dm.JvTrayIcon1->toolTip();
    EXPECT_NE(tip.toStdString().find("\n" + stored + "  "), std::string::npos) << tip.toStdString();
    EXPECT_FALSE(Qt::mightBeRichText(tip)) << tip.toStdString();
}

// What Ctrl+C copies for a spreadsheet: a name that begins like a formula
// stays text, a name with control characters cannot break the rows, and
// the figures stay numbers.
TEST_F(DataModuleTest, ACopyKeepsNamesTextAndFiguresNumbers)
{
    const struct {
        std::string Name;
        std::string Copied;
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"%3\")", "'=HYPERLINK(\"http://x\",\"%3\")"},
        {"+1+1", "'+1+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"Web=80", "Web=80"},
        {"tab\there", "tab?here"},
        {"red\x1b[31m!", "red?[31m!"},
    };
    Settings(LoopbackSettings());
    std::string ranges;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ranges += Range(int(i + 1), cases[i].Name);
    Ranges(ranges);
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());
    dm.CountTraffic("1", 1500);
    dm.tHistoryTimer(dm.tHistory.get());
    dm.ShowCountersWindow();
    auto& w = *dm.CountersWindow();
    w.CopyRows();
    std::istringstream lines(QApplication::clipboard()->text().toStdString());
    std::string line;
    std::getline(lines, line);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        ASSERT_TRUE(std::getline(lines, line));
        const std::string figures = i == 0 ? "1500\t1500" : "0\t0";
        const std::string cells = std::to_string(i + 1) + "\t" + cases[i].Copied + "\t";
        EXPECT_EQ(line.substr(0, cells.size()), cells) << line;
        EXPECT_TRUE(std::regex_match(line.substr(std::min(cells.size(), line.size())),
                                     std::regex("[0-9]+\\.[0-9]\t" + figures)))
            << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

namespace {

// A display, a private session bus and a real notification service on them
// (dunst), for as long as the object lives.
class TNotificationService {
public:
    explicit TNotificationService(const fs::path& Dir)
    {
        int displayPipe[2];
        if (pipe(displayPipe) != 0)
            return;
        FXvfb = Spawn({"Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", "640x480x24", "-nolisten",
                       "tcp"},
                      {}, displayPipe[1]);
        close(displayPipe[1]);
        const std::string number = ReadLine(displayPipe[0]);
        close(displayPipe[0]);
        if (number.empty())
            return;
        FDisplay = ":" + number;
        FBus = "unix:path=" + (Dir / "bus").string();
        FBusDaemon = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + FBus}, {}, -1);
        const std::vector<std::string> env = Environment();
        if (!WaitFor([&] { return fs::exists(Dir / "bus"); }))
            return;
        FDunst = Spawn({"dunst", "-config", "/dev/null"}, env, -1);
        FReady = WaitFor([&] { return Run("dunstctl count displayed").has_value(); });
    }
    ~TNotificationService()
    {
        for (pid_t pid : {FDunst, FBusDaemon, FXvfb})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
    }
    bool Ready() const { return FReady; }
    const std::string& Bus() const { return FBus; }
    // What a command run on this desktop printed; nothing when it failed.
    std::optional<std::string> Run(const std::string& Command) const
    {
        const std::string line = "DISPLAY=" + FDisplay + " DBUS_SESSION_BUS_ADDRESS=" + FBus + " " + Command + " 2>/dev/null";
        FILE* out = popen(line.c_str(), "r");
        if (!out)
            return std::nullopt;
        std::string text;
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
            text.append(buffer, n);
        return pclose(out) == 0 ? std::optional<std::string>(text) : std::nullopt;
    }

private:
    std::vector<std::string> Environment() const
    {
        return {"DISPLAY=" + FDisplay, "DBUS_SESSION_BUS_ADDRESS=" + FBus, "HOME=/nonexistent",
                "PATH=/usr/bin:/bin"};
    }
    static pid_t Spawn(const std::vector<std::string>& Args, const std::vector<std::string>& Env, int KeepFd)
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != KeepFd)
                close(fd);
        std::vector<char*> argv, envp;
        for (const std::string& a : Args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : Env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (Env.empty())
            execvp(argv[0], argv.data());
        else
            execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    static std::string ReadLine(int Fd)
    {
        std::string line;
        char c;
        while (read(Fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    static bool WaitFor(const std::function<bool()>& Condition)
    {
        for (int i = 0; i < 200; ++i) {
            if (Condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t FXvfb = -1, FBusDaemon = -1, FDunst = -1;
    std::string FDisplay, FBus;
    bool FReady = false;
};

} // namespace

// A quota notice goes to the desktop's notification service, here a real
// one that reads bodies as markup: the range's name arrives escaped, so it
// shows as written and loads nothing.
TEST_F(DataModuleTest, QuotaNoticesReachTheNotificationServiceEscaped)
{
    TNotificationService service(dir_);
    ASSERT_TRUE(service.Ready()) << "Xvfb, dbus-daemon and dunst are needed: run scripts/install-deps.sh";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service.Bus().c_str(), 1);
    const std::string hostile = "<b>Bold</b> & <img src=\"file:///etc/hostname\">";
    Settings(LoopbackSettings());
    Ranges(Range(1, hostile) + "Monthly Quota=1 kB\n");
    auto& dm = Create();
    dm.miStart->trigger();
    ASSERT_TRUE(dm.Monitoring());
    dm.CountTraffic("1", 900);
    now_ += THistoryRecorder::FlushSeconds;
    dm.tHistoryTimer(dm.tHistory.get());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(dm.QuotaNotices().size(), 1u);
    const std::string text = dm.QuotaNotices()[0];
    EXPECT_EQ(text, "\"" + hostile + "\" has used 80 % of its monthly quota: 900 B of 1000 B.");

    EXPECT_NE(service.Run("dunstctl count displayed").value_or("0"), "0\n");
    ASSERT_TRUE(service.Run("dunstctl close-all"));
    const std::string history = service.Run("dunstctl history").value_or("");
    const std::string escaped = QString::fromStdString(text).toHtmlEscaped().toStdString();
    // The body as sent, and the message dunst hands to Pango to draw (its
    // summary in bold, then the body): entities that draw as the name.
    EXPECT_NE(history.find("\"" + escaped + "\""), std::string::npos) << escaped << "\n" << history;
    EXPECT_NE(history.find("\"<b>Varno Tray</b>\\n" + escaped + "\""), std::string::npos) << history;
    EXPECT_EQ(history.find("[image]"), std::string::npos) << history;
}

// The tray's message boxes (errors, messages) quote files: an item of a
// ranges file that is no number shows as written, where Qt would take it
// for rich text.
TEST_F(DataModuleTest, MessageBoxesShowTheirTextAsWritten)
{
    const QString text = "'<b>80</b><img src=\"file:///etc/hostname\">' is not a valid integer value";
    ASSERT_TRUE(Qt::mightBeRichText(text));
    for (auto icon : {QMessageBox::Warning, QMessageBox::Information}) {
        const auto box = PlainMessageBox(icon, "Varno Tray", text);
        EXPECT_EQ(box->windowTitle(), "Varno Tray");
        EXPECT_EQ(box->icon(), icon);
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), text);
    }
}
