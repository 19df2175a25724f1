// SPDX-License-Identifier: GPL-3.0-or-later
// The tray's settings file without a display: what each key reads as,
// files that cannot be read (reported for the tray, defaults for a program
// that only looks), saving, the ranges file's path, and the adapter that
// the stored name follows.

#include "platform/IniFiles.h"
#include "platform/ProgramFiles.h"
#include "platform/SysUtils.h"
#include "settings/TraySettings.h"
#include "tests/support/Restricted.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class TraySettingsTest : public ::testing::Test {
protected:
    // Folder ends in "/" so file names can be appended directly.
    void SetUp() override
    {
        char folder[] = "/tmp/varno-settings-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
        Folder += "/";
    }
    void TearDown() override { fs::remove_all(Folder); }

    // The settings file, its folder and the default ranges file all lie in the test folder.
    TTraySettingsFile File() const
    {
        return TTraySettingsFile(Folder + "VarnoTray.ini", Folder, Folder + "VarnoRanges.ini");
    }
    // Replaces the settings file with exactly these bytes.
    void Write(const std::string& text) const { std::ofstream(Folder + "VarnoTray.ini", std::ios::binary) << text; }
    std::string Text() const
    {
        std::ifstream in(Folder + "VarnoTray.ini", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string Folder;
};

// One settings file text and the four values it must read as.
struct ReadCase {
    const char* Name;
    const char* Text;  // nullptr: no file
    int AdapterIndex;
    const char* AdapterName;
    const char* RangesFile;  // relative to the folder when it starts without "/"
    bool StartConnected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.Name; }

class TraySettingsRead : public TraySettingsTest, public ::testing::WithParamInterface<ReadCase> {};

// The index in use when nothing else is stored.
constexpr int InUse = 7;

TEST_P(TraySettingsRead, EachKeyOrItsDefault)
{
    const ReadCase& c = GetParam();
    if (c.Text)
        Write(c.Text);
    // InUse is passed to Read and comes back as AdapterIndex when no number is stored.
    const TTraySettings s = File().Read(InUse);
    EXPECT_EQ(s.AdapterIndex, c.AdapterIndex);
    EXPECT_EQ(s.AdapterName, c.AdapterName);
    // The default ranges file arrives as the full path given to the constructor. Relative
    // expectations are therefore joined to Folder, and absolute ones are compared as they stand.
    EXPECT_EQ(s.RangesFile, c.RangesFile[0] == '/' ? std::string(c.RangesFile) : Folder + c.RangesFile);
    EXPECT_EQ(s.StartConnected, c.StartConnected);
}

// Only "1" turns Start Connected on; "yes" and "0x0" read as off. Adaptor Index accepts decimal,
// "$" hex and "0X" hex, so $10 reads as 16 and 0X1f as 31. A non-number falls back to InUse, while
// -1 is kept. Section and key names ignore case, blanks around a value are trimmed, and
// surrounding double quotes are dropped. Keys in any other section are ignored.
const ReadCase ReadCases[] = {
    // Name                 Text                                                     Index Name    Ranges             Start
    {"NoFile",              nullptr,                                                 InUse, "",    "VarnoRanges.ini", false},
    {"OnlyStartConnected",  "[Settings]\nStart Connected=1\n",                       InUse, "",    "VarnoRanges.ini", true},
    {"StartConnectedYes",   "[Settings]\nStart Connected=yes\n",                     InUse, "",    "VarnoRanges.ini", false},
    {"StartConnectedHex",   "[Settings]\nStart Connected=0x0\n",                     InUse, "",    "VarnoRanges.ini", false},
    {"Decimal",             "[Settings]\nAdaptor Index=2\nAdaptor Name=eth0\n",      2,     "eth0", "VarnoRanges.ini", false},
    {"DollarHex",           "[Settings]\nAdaptor Index=$10\n",                       16,    "",    "VarnoRanges.ini", false},
    {"ZeroXHex",            "[Settings]\nAdaptor Index=0X1f\n",                      31,    "",    "VarnoRanges.ini", false},
    {"NoNumber",            "[Settings]\nAdaptor Index=first\n",                     InUse, "",    "VarnoRanges.ini", false},
    {"MinusOne",            "[Settings]\nAdaptor Index=-1\n",                        -1,    "",    "VarnoRanges.ini", false},
    {"QuotedAndBlanks",     "[settings]\n  allow ranges file = \"/srv/My Ranges.ini\"  \n", InUse, "", "/srv/My Ranges.ini", false},
    {"OtherSectionOnly",    "[Other]\nAdaptor Index=3\n",                            InUse, "",    "VarnoRanges.ini", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, TraySettingsRead, ::testing::ValuesIn(ReadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The ranges file a name without a folder stands for: the one beside the
// settings, never one in the working folder.
TEST_F(TraySettingsTest, TheRangesFilePath)
{
    // RangesFilePath joins a bare name to the settings folder and keeps an absolute path. An empty
    // stored value gives an empty path, not the default.
    const struct {
        const char* Text;  // nullptr: no settings file
        std::string Expected;
    } cases[] = {
        {nullptr, Folder + "VarnoRanges.ini"},
        {"[Settings]\nAdaptor Index=0\n", Folder + "VarnoRanges.ini"},
        {"[settings]\nallow ranges file = Office.ini\n", Folder + "Office.ini"},
        {"[Settings]\nAllow Ranges File=/etc/varno/Lab.ini\n", "/etc/varno/Lab.ini"},
        {"[Settings]\nAllow Ranges File=\n", ""},
    };
    for (const auto& c : cases) {
        // Each round removes the file first, so an earlier case's text never leaks into the next.
        fs::remove(Folder + "VarnoTray.ini");
        if (c.Text)
            Write(c.Text);
        EXPECT_EQ(File().RangesFilePath(), c.Expected) << (c.Text ? c.Text : "(none)");
    }
}

TEST_F(TraySettingsTest, TheTraysFileBesideTheOtherUserFiles)
{
    // The tray's file is VarnoTray.ini in ConfigDir, not the exporter's SettingsFile. Its default
    // ranges file is files.RangesFile.
    TProgramFiles files;
    files.ConfigDir = Folder;
    files.RangesFile = Folder + "VarnoRanges.ini";
    files.SettingsFile = Folder + "varno-exporter.ini";
    const TTraySettingsFile tray = TTraySettingsFile::OfTray(files);
    EXPECT_EQ(tray.FileName(), Folder + "VarnoTray.ini");
    EXPECT_EQ(tray.DefaultRangesFile(), Folder + "VarnoRanges.ini");
    Write("[Settings]\nAllow Ranges File=Home.ini\n");
    EXPECT_EQ(tray.RangesFilePath(), Folder + "Home.ini");
}

// What cannot be read as a settings file: the tray says why and keeps the
// file; a program that only looks reads the defaults.
TEST_F(TraySettingsTest, FilesThatCannotBeReadAreReportedOrReadAsDefaults)
{
    const std::string file = Folder + "VarnoTray.ini";
    const std::string valid = "[Settings]\nAdaptor Index=3\nAllow Ranges File=/x.ini\nStart Connected=1\n";
    const struct {
        const char* Name;
        std::function<void()> Prepare;
        std::string Reason;  // empty: readable
    } cases[] = {
        {"missing", [] {}, ""},
        {"a directory", [&] { fs::create_directories(file + "/sub"); }, "not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
        {"larger than the limit",
         [&] {
             std::string big = valid;
             // The loop grows the text until it is strictly larger than MaxFileSize. The expected
             // reason shows that limit as 1048576 bytes.
             while (big.size() <= std::size_t(TTraySettingsFile::MaxFileSize))
                 big += "; a comment line that makes the settings file grow beyond any use\n";
             Write(big);
         },
         "larger than 1048576 bytes"},
        {"a plain file", [&] { Write(valid); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // remove_all is needed because an earlier case may have left a directory or FIFO at the
        // file's path.
        fs::remove_all(file);
        c.Prepare();
        if (c.Reason.empty()) {
            // A missing file counts as readable, just like a plain one.
            EXPECT_NO_THROW(File().CheckReadable());
            continue;
        }
        try {
            File().Read(InUse);
            ADD_FAILURE() << "read";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Cannot read " + file + ": " + c.Reason);
        }
        // In Defaults mode nothing is thrown. An over-large file is still parsed, while a
        // directory or FIFO yields the defaults.
        const TTraySettings s = File().Read(InUse, TTraySettingsFile::TUnreadable::Defaults);
        // The over-large file is still a settings file to a program that only looks.
        if (c.Reason.rfind("larger", 0) == 0) {
            EXPECT_EQ(s.AdapterIndex, 3);
            EXPECT_EQ(s.RangesFile, "/x.ini");
        } else {
            EXPECT_EQ(s.AdapterIndex, InUse);
            EXPECT_EQ(s.RangesFile, Folder + "VarnoRanges.ini");
            EXPECT_FALSE(s.StartConnected);
        }
    }
}

TEST_F(TraySettingsTest, AFileTheUserCannotReadIsReported)
{
    Write("[Settings]\nAdaptor Index=3\n");
    // The file is 0600 inside a 0755 folder, so another user can reach it but not open it.
    ASSERT_EQ(::chmod((Folder + "VarnoTray.ini").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);
    const TTraySettingsFile file = File();
    // The check runs in a child as another user. The child returns 0 only for the expected
    // "Permission denied" message, 2 for any other message, and 1 if nothing was thrown.
    const TChildResult child = RunInChild(
        [&file] {
            try {
                file.CheckReadable();
            } catch (const Exception& e) {
                return e.Message() == "Cannot read " + file.FileName() + ": Permission denied" ? 0 : 2;
            }
            return 1;
        },
        {.AsNobody = true});
    EXPECT_EQ(child.Status, 0);
}

TEST_F(TraySettingsTest, SavingWritesTheFourKeysAndKeepsTheRest)
{
    Write("; mine\n[Other]\nx=1\n[Settings]\nStart Connected=0\nLegacy=keep\n");
    // The initialiser fills index, name, ranges file and start flag in that order. Save updates
    // existing keys in place and appends new ones at the end of [Settings]. Comments, other
    // sections and unknown keys such as Legacy are kept.
    File().Save({3, "eth1", "Office.ini", true});
    EXPECT_EQ(Text(), "; mine\n[Other]\nx=1\n[Settings]\nStart Connected=1\nLegacy=keep\nAdaptor Index=3\n"
                      "Allow Ranges File=Office.ini\nAdaptor Name=eth1\n");
    const TTraySettings back = File().Read(InUse);
    EXPECT_EQ(back.AdapterIndex, 3);
    EXPECT_EQ(back.AdapterName, "eth1");
    // The ranges file is stored and read back as given, without being joined to the folder.
    EXPECT_EQ(back.RangesFile, "Office.ini");
    EXPECT_TRUE(back.StartConnected);

    fs::remove(Folder + "VarnoTray.ini");
    // With no file, Save creates [Settings] with the four keys in the order shown below.
    File().Save({-1, "", Folder + "VarnoRanges.ini", false});
    EXPECT_EQ(Text(), "[Settings]\nAdaptor Index=-1\nStart Connected=0\nAllow Ranges File=" + Folder
                          + "VarnoRanges.ini\nAdaptor Name=\n");
}

TEST_F(TraySettingsTest, AFileThatCannotBeReadIsNotReplaced)
{
    std::string big = "[Settings]\nAdaptor Index=3\n";
    while (big.size() <= std::size_t(TTraySettingsFile::MaxFileSize))
        big += "; padding\n";
    Write(big);
    // The file is over the size limit, so Save refuses to replace it and leaves its bytes
    // untouched.
    try {
        File().Save({1, "lo", "r.ini", true});
        ADD_FAILURE() << "saved";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + Folder + "VarnoTray.ini");
    }
    EXPECT_EQ(Text(), big);
    // A line break would make a value of two lines: refused, nothing written.
    fs::remove(Folder + "VarnoTray.ini");
    // A value with a line break would inject another key, so Save throws and no file is created.
    EXPECT_THROW(File().Save({1, "lo", "r.ini\n[Settings]\nAdaptor Index=9", true}), Exception);
    EXPECT_FALSE(fs::exists(Folder + "VarnoTray.ini"));
}

struct FollowCase {
    const char* Name;
    int Index;
    const char* Stored;
    // This field holds the expected position, or -2 when FollowAdapter returns no value.
    int Expected;  // -2: not found
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.Name; }

class AdapterFollow : public ::testing::TestWithParam<FollowCase> {};

TEST_P(AdapterFollow, TheStoredNameWinsOverItsOldPosition)
{
    const FollowCase& c = GetParam();
    // eth0 appears at both 1 and 3, so the cases can check which of two equal names is chosen.
    const std::vector<std::string> names = {"lo", "eth0", "wlan0", "eth0"};
    TTraySettings s;
    s.AdapterIndex = c.Index;
    s.AdapterName = c.Stored;
    // An empty optional becomes -2 for the comparison.
    const std::optional<int> at = FollowAdapter(s, names);
    EXPECT_EQ(at.value_or(-2), c.Expected);
}

// Without a stored name, the index is returned unchanged, even 99 or -1. A name still found at the
// stored index keeps that index, which is why index 3 stays 3 for eth0. Otherwise the first
// position holding the name wins, so eth0 stored at 2 moves to 1. A name not in the list gives no
// value.
const FollowCase FollowCases[] = {
    // Name                   Index  Stored    Expected
    {"NoNameKeepsTheIndex",   2,     "",       2},
    {"NoNameKeepsAnyIndex",   99,    "",       99},
    {"NoNameKeepsNone",       -1,    "",       -1},
    {"StillThere",            1,     "eth0",   1},
    {"SecondOfTwoSameNames",  3,     "eth0",   3},
    {"Moved",                 0,     "wlan0",  2},
    {"MovedFirstOfTwo",       2,     "eth0",   1},
    {"IndexPastTheList",      8,     "lo",     0},
    {"NoIndexButAName",       -1,    "wlan0",  2},
    {"Gone",                  1,     "tun9",   -2},
};
INSTANTIATE_TEST_SUITE_P(Cases, AdapterFollow, ::testing::ValuesIn(FollowCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
