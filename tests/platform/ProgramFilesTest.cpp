// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ProgramFiles.h"

#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The installed folders every case below is judged against.
TProgramPlace Place(std::string exe)
{
    TProgramPlace p;
    p.ExePath = std::move(exe);
    // ConfigHome and DataHome are left at their defaults, which the case below named "XDG
    // variables unset" relies on.
    p.InstalledBinDir = "/usr/bin";
    p.InstalledHelperDir = "/usr/lib/varno";
    p.InstalledDataDir = "/usr/share/varno";
    p.Home = "/home/ann";
    p.PasswdHome = "/home/ann-from-passwd";
    return p;
}

// Expected results for one place; every folder ends with a slash so file names can be appended
// directly.
struct FilesCase {
    const char* what;
    TProgramPlace place;
    bool installed;
    const char* configDir;
    const char* dataDir;
    const char* helperDir;
    const char* settingsFile;
};

// Returns a copy of p with one string member replaced through a pointer to member; nesting two
// calls replaces two members.
TProgramPlace With(TProgramPlace p, std::string TProgramPlace::*field, std::string value)
{
    p.*field = std::move(value);
    return p;
}

// A program counts as installed only when its folder is exactly InstalledBinDir or
// InstalledHelperDir, trailing slash or not: /usr/bin2 and /usr/bin/sub do not count. Otherwise
// all three folders are the program's own and the settings file is its path plus ".ini". When
// installed, an absolute XDG value is used and a relative one ignored; the home comes from an
// absolute HOME, else the password database, else /nonexistent. The settings file takes the
// program's base name.
const FilesCase kFilesCases[] = {
    {"build tree: everything beside the program", Place("/work/varno/build/bin/VarnoTray"), false,
     "/work/varno/build/bin/", "/work/varno/build/bin/", "/work/varno/build/bin/",
     "/work/varno/build/bin/VarnoTray.ini"},
    {"a copy elsewhere is no installed program", Place("/tmp/try/VarnoTray"), false, "/tmp/try/", "/tmp/try/",
     "/tmp/try/", "/tmp/try/VarnoTray.ini"},
    {"a folder whose name only begins like the installed one", Place("/usr/bin2/VarnoTray"), false,
     "/usr/bin2/", "/usr/bin2/", "/usr/bin2/", "/usr/bin2/VarnoTray.ini"},
    {"a folder under the installed one", Place("/usr/bin/sub/VarnoTray"), false, "/usr/bin/sub/",
     "/usr/bin/sub/", "/usr/bin/sub/", "/usr/bin/sub/VarnoTray.ini"},
    {"build tree: XDG variables do not matter",
     With(Place("/work/b/bin/VarnoTray"), &TProgramPlace::ConfigHome, "/cfg"), false, "/work/b/bin/",
     "/work/b/bin/", "/work/b/bin/", "/work/b/bin/VarnoTray.ini"},
    {"installed, XDG variables unset", Place("/usr/bin/VarnoTray"), true, "/home/ann/.config/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/home/ann/.config/varno/VarnoTray.ini"},
    {"installed, XDG_CONFIG_HOME set",
     With(Place("/usr/bin/VarnoTray"), &TProgramPlace::ConfigHome, "/srv/cfg"), true, "/srv/cfg/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/srv/cfg/varno/VarnoTray.ini"},
    {"installed, XDG_CONFIG_HOME with a trailing slash",
     With(Place("/usr/bin/VarnoTray"), &TProgramPlace::ConfigHome, "/srv/cfg//"), true, "/srv/cfg/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/srv/cfg/varno/VarnoTray.ini"},
    {"installed, XDG_DATA_HOME set", With(Place("/usr/bin/VarnoTray"), &TProgramPlace::DataHome, "/srv/data"),
     true, "/home/ann/.config/varno/", "/srv/data/varno/", "/usr/lib/varno/",
     "/home/ann/.config/varno/VarnoTray.ini"},
    {"installed, a relative XDG_CONFIG_HOME is ignored",
     With(Place("/usr/bin/VarnoTray"), &TProgramPlace::ConfigHome, "cfg"), true, "/home/ann/.config/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/home/ann/.config/varno/VarnoTray.ini"},
    {"installed, a relative XDG_DATA_HOME is ignored",
     With(Place("/usr/bin/VarnoTray"), &TProgramPlace::DataHome, "data"), true, "/home/ann/.config/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/home/ann/.config/varno/VarnoTray.ini"},
    {"installed, HOME unset: the password database's home",
     With(Place("/usr/bin/VarnoTray"), &TProgramPlace::Home, ""), true, "/home/ann-from-passwd/.config/varno/",
     "/home/ann-from-passwd/.local/share/varno/", "/usr/lib/varno/",
     "/home/ann-from-passwd/.config/varno/VarnoTray.ini"},
    {"installed, a relative HOME is no home",
     With(Place("/usr/bin/VarnoTray"), &TProgramPlace::Home, "ann"), true, "/home/ann-from-passwd/.config/varno/",
     "/home/ann-from-passwd/.local/share/varno/", "/usr/lib/varno/",
     "/home/ann-from-passwd/.config/varno/VarnoTray.ini"},
    {"installed, no home anywhere",
     With(With(Place("/usr/bin/VarnoTray"), &TProgramPlace::Home, ""), &TProgramPlace::PasswdHome, ""), true,
     "/nonexistent/.config/varno/", "/nonexistent/.local/share/varno/", "/usr/lib/varno/",
     "/nonexistent/.config/varno/VarnoTray.ini"},
    {"installed helper", Place("/usr/lib/varno/varno-nbtstat"), true, "/home/ann/.config/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/home/ann/.config/varno/varno-nbtstat.ini"},
    {"installed tool: its own settings name", Place("/usr/bin/varno-replay"), true, "/home/ann/.config/varno/",
     "/home/ann/.local/share/varno/", "/usr/lib/varno/", "/home/ann/.config/varno/varno-replay.ini"},
    {"installed folders given with a trailing slash",
     With(With(Place("/usr/bin/VarnoTray"), &TProgramPlace::InstalledBinDir, "/usr/bin/"),
          &TProgramPlace::InstalledHelperDir, "/usr/lib/varno/"),
     true, "/home/ann/.config/varno/", "/home/ann/.local/share/varno/", "/usr/lib/varno/",
     "/home/ann/.config/varno/VarnoTray.ini"},
};

TEST(ProgramFiles, InstalledOrBuildTreeAndTheFoldersThatFollow)
{
    for (const auto& c : kFilesCases) {
        SCOPED_TRACE(c.what);
        const TProgramFiles f = ProgramFilesFor(c.place);
        EXPECT_EQ(f.Installed, c.installed);
        EXPECT_EQ(f.ConfigDir, c.configDir);
        EXPECT_EQ(f.DataDir, c.dataDir);
        EXPECT_EQ(f.HelperDir, c.helperDir);
        EXPECT_EQ(f.SettingsFile, c.settingsFile);
        // The file names stay the program's own wherever the folder is.
        EXPECT_EQ(f.RangesFile, std::string(c.configDir) + "VarnoRanges.ini");
        EXPECT_EQ(f.NodesFile, std::string(c.configDir) + "Nodes.ini");
        EXPECT_EQ(f.HistoryFile, std::string(c.dataDir) + "VarnoHistory.db");
        // Only an installed program has a packaged example, taken from InstalledDataDir; a build
        // tree gets an empty path.
        EXPECT_EQ(f.ExampleRangesFile, c.installed ? "/usr/share/varno/VarnoRanges.ini" : "");
    }
}

TEST(ProgramFiles, TheRunningTestIsInABuildTree)
{
    // Judges the running test binary itself, which does not live in the installed bin folder, so
    // it must come out as a build tree.
    const TProgramFiles f = ProgramFiles();
    EXPECT_FALSE(f.Installed);
    EXPECT_EQ(f.SettingsFile, ExePath() + ".ini");
    EXPECT_EQ(f.ConfigDir, ExeDir());
    EXPECT_EQ(f.HelperDir, ExeDir());
}

std::string ReadAll(const fs::path& file)
{
    // Binary mode keeps the CRLF line ends exact for byte comparison; a missing file reads as an
    // empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& file, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next line reads it.
    std::ofstream(file, std::ios::binary) << text;
}

// A home of its own and a packaged example for each test.
class FirstStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps concurrent test runs apart; removing first clears anything left by
        // an earlier run with the same id.
        root_ = fs::temp_directory_path() / ("varno-firststart-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "share");
        example_ = root_ / "share" / "VarnoRanges.ini";
        // CRLF lines make a copy that changed line ends detectable by ReadAll's byte comparison.
        WriteFile(example_, "[Range 1]\r\nDisplay Name=Example\r\nSource IPs=*ANY*\r\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    TProgramFiles Installed() const
    {
        // Exe in /usr/bin makes it installed; InstalledDataDir points at root_/share so the
        // example is example_, and the home under root_ does not exist yet. PasswdHome stays at
        // its default.
        TProgramPlace p;
        p.ExePath = "/usr/bin/VarnoTray";
        p.InstalledBinDir = "/usr/bin";
        p.InstalledHelperDir = "/usr/lib/varno";
        p.InstalledDataDir = (root_ / "share").string();
        p.Home = (root_ / "home").string();
        return ProgramFilesFor(p);
    }

    fs::path root_;
    fs::path example_;
};

struct PresentCase {
    bool settings;
    bool ranges;
    bool copied;
};

TEST_F(FirstStart, TheExampleGoesOnlyIntoAFolderWithoutSettingsAndRanges)
{
    // Only the first row, with neither file present, expects the example to be copied.
    const PresentCase cases[] = {
        {false, false, true},
        {true, false, false},
        {false, true, false},
        {true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("settings ") + (c.settings ? "present" : "absent") + ", ranges " +
                     (c.ranges ? "present" : "absent"));
        // Cleared on every round so no case sees files left by the one before.
        fs::remove_all(root_ / "home");
        const TProgramFiles f = Installed();
        fs::create_directories(f.ConfigDir);
        if (c.settings)
            WriteFile(f.SettingsFile, "[Settings]\n");
        if (c.ranges)
            WriteFile(f.RangesFile, "mine");
        // PrepareUserFiles is called after ConfigDir already exists here, so these rounds test
        // only the copy decision, not folder creation.
        PrepareUserFiles(f);
        if (c.copied) {
            EXPECT_EQ(ReadAll(f.RangesFile), ReadAll(example_));
        } else if (c.ranges) {
            EXPECT_EQ(ReadAll(f.RangesFile), "mine");
        } else {
            EXPECT_FALSE(fs::exists(f.RangesFile));
        }
        EXPECT_EQ(fs::exists(f.SettingsFile), c.settings) << "settings are never written here";
    }
}

TEST_F(FirstStart, MakesTheMissingFoldersPrivate)
{
    const TProgramFiles f = Installed();
    PrepareUserFiles(f);
    // Every missing level from the home down to varno must be created with mode 0700, not just the
    // last one.
    for (const fs::path& dir : {root_ / "home", root_ / "home" / ".config", root_ / "home" / ".config" / "varno"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(ReadAll(f.RangesFile), ReadAll(example_));
    // The history folder is decided, not made: nothing writes history yet.
    EXPECT_FALSE(fs::exists(f.DataDir));
}

TEST_F(FirstStart, AFolderThatCannotBeMadeIsReported)
{
    const TProgramFiles f = Installed();
    fs::create_directories(root_ / "home");
    // A regular file where .config should be makes the folder impossible to create; the error must
    // name that path.
    WriteFile(root_ / "home" / ".config", "a file where the folder goes");
    try {
        PrepareUserFiles(f);
        // Reached only if PrepareUserFiles returned; an exception of another type than Exception
        // escapes and fails the test too.
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find((root_ / "home" / ".config").string()), std::string::npos) << e.Message();
    }
}

TEST_F(FirstStart, AMissingExampleIsReportedAndLeavesNoFile)
{
    fs::remove(example_);
    const TProgramFiles f = Installed();
    // The folder is still made before the missing example is found, and no empty or partial ranges
    // file is left behind.
    EXPECT_THROW(PrepareUserFiles(f), Exception);
    EXPECT_TRUE(fs::is_directory(f.ConfigDir));
    EXPECT_FALSE(fs::exists(f.RangesFile));
}

TEST_F(FirstStart, ALinkInPlaceOfTheRangesIsNotWrittenThrough)
{
    const TProgramFiles f = Installed();
    fs::create_directories(f.ConfigDir);
    const fs::path target = root_ / "elsewhere.ini";
    // A dangling link sits at the ranges path; the copy must not create the target through it.
    fs::create_symlink(target, f.RangesFile);
    PrepareUserFiles(f);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FirstStart, ABuildTreeGetsNothing)
{
    TProgramPlace p;
    p.ExePath = (root_ / "bin" / "VarnoTray").string();
    p.InstalledBinDir = "/usr/bin";
    p.InstalledHelperDir = "/usr/lib/varno";
    p.InstalledDataDir = (root_ / "share").string();
    p.Home = (root_ / "home").string();
    // The exe is under root_/bin, outside the installed folders, so it is a build tree and neither
    // bin nor the home is created.
    PrepareUserFiles(ProgramFilesFor(p));
    EXPECT_FALSE(fs::exists(root_ / "bin"));
    EXPECT_FALSE(fs::exists(root_ / "home"));
}

} // namespace
