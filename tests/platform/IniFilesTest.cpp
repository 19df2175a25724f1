// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a directory named after the process id and the test name, so tests and parallel
// test processes never share files.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("varno-ini-" + std::to_string(::getpid()) + "-"
                                            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a previous run with the same process id and test name left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "test.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps CR LF line ends exactly as given, which the write tests compare byte for
    // byte.
    void Write(const std::string& text)
    {
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string Read() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(IniFileTest, ReadsValuesWithProfileRules)
{
    // Names match without regard to case, blanks around a value are trimmed, and a matching pair
    // of quotes is removed while the blanks inside stay. A lone quote is kept. Values with $ or 0x
    // are read as hexadecimal, and 12a is not a number, so its default is returned.
    Write("; comment\n"
          "[Settings]\n"
          "Adaptor Index = 3 \n"
          "Quoted=\"  padded  \"\n"
          "Single='x'\n"
          "Half=\"x\n"
          "Hex=$1F\n"
          "Hex2=0x10\n"
          "Bad=12a\n"
          "Yes=yes\n"
          "One=1\n"
          "Empty=\n"
          "[settings]\n"
          "Shadowed=1\n"
          "[Other]\n"
          "Adaptor Index=9\n");
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadInteger("SETTINGS", "adaptor index", -1), 3);
    EXPECT_EQ(ini.ReadString("Settings", "Quoted", ""), "  padded  ");
    EXPECT_EQ(ini.ReadString("Settings", "Single", ""), "x");
    EXPECT_EQ(ini.ReadString("Settings", "Half", ""), "\"x");
    EXPECT_EQ(ini.ReadInteger("Settings", "Hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Settings", "Hex2", 0), 16);
    EXPECT_EQ(ini.ReadInteger("Settings", "Bad", 5), 5);
    // Only numbers count as booleans: "yes" gives false, but 1 gives true.
    EXPECT_FALSE(ini.ReadBool("Settings", "Yes", false));
    EXPECT_TRUE(ini.ReadBool("Settings", "One", false));
    EXPECT_EQ(ini.ReadString("Settings", "Empty", "default"), "");
    EXPECT_EQ(ini.ReadString("Settings", "Missing", "default"), "default");
    // Only the first section of a name counts.
    EXPECT_EQ(ini.ReadString("Settings", "Shadowed", "none"), "none");
    EXPECT_EQ(ini.ReadInteger("Other", "Adaptor Index", 0), 9);
    EXPECT_TRUE(ini.SectionExists("other"));
    EXPECT_FALSE(ini.SectionExists("Range 1"));
}

// 3000 bytes written, 2047 read back: a value is cut, not refused.
TEST_F(IniFileTest, LongValuesAreCutAt2047Characters)
{
    Write("[S]\nK=" + std::string(3000, 'a') + "\n");
    EXPECT_EQ(TIniFile(path_).ReadString("S", "K", "").size(), 2047u);
}

// Reading never creates the file; every read of a missing file returns its default.
TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsNotCreated)
{
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("S", "K", "d"), "d");
    EXPECT_FALSE(ini.ReadBool("S", "K", false));
    EXPECT_FALSE(fs::exists(path_));
}

// The key line is replaced where it stands and takes the spelling of the name that was written,
// while the section line keeps its own. A new key goes after the section's last key, before the
// blank line. A new section goes at the end after a blank line. All new lines use the file's CR LF
// ends.
TEST_F(IniFileTest, WritesKeepEverythingElse)
{
    Write("; keep me\r\n[Settings]\r\nAdaptor Index=1\r\n\r\n[Other]\r\nx=y\r\n");
    TIniFile ini(path_);
    ini.WriteInteger("settings", "ADAPTOR INDEX", 2);
    ini.WriteBool("Settings", "Start Connected", true);
    ini.WriteString("New", "Key", "a value");
    EXPECT_EQ(Read(), "; keep me\r\n[Settings]\r\nADAPTOR INDEX=2\r\nStart Connected=1\r\n\r\n"
                      "[Other]\r\nx=y\r\n\r\n[New]\r\nKey=a value\r\n");
    EXPECT_EQ(ini.ReadInteger("Settings", "Adaptor Index", 0), 2);
}

// A file that did not exist is written with LF line ends only.
TEST_F(IniFileTest, CreatesANewFile)
{
    TIniFile ini(path_);
    ini.WriteInteger("Settings", "Adaptor Index", 0);
    ini.WriteString("Settings", "Allow Ranges File", "/x/VarnoRanges.ini");
    EXPECT_EQ(Read(), "[Settings]\nAdaptor Index=0\nAllow Ranges File=/x/VarnoRanges.ini\n");
}

TEST_F(IniFileTest, FailedWritesRaiseAndLeaveTheFileAlone)
{
    Write("[S]\nK=v\n");
    TIniFile ini(path_);
    try {
        // A value with a line break would make a second line, so the write fails with the message
        // naming the path, and the file stays as it was.
        ini.WriteString("S", "K", "two\nlines");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + path_);
    }
    EXPECT_EQ(Read(), "[S]\nK=v\n");

    TIniFile nowhere((dir_ / "missing-folder" / "x.ini").string());
    EXPECT_THROW(nowhere.WriteString("S", "K", "v"), Exception);

    // A folder where the file should be: the rename over it fails.
    fs::create_directory(dir_ / "folder.ini");
    TIniFile folder((dir_ / "folder.ini").string());
    EXPECT_THROW(folder.WriteString("S", "K", "v"), Exception);
    fs::remove(dir_ / "folder.ini");

    // Root ignores the mode bits, so this check of a read-only folder runs only for other users.
    if (::geteuid() != 0) { // root writes through permission bits
        ::chmod(dir_.c_str(), 0500);
        EXPECT_THROW(ini.WriteString("S", "K", "w"), Exception);
        ::chmod(dir_.c_str(), 0700);
        EXPECT_EQ(Read(), "[S]\nK=v\n");
    }
    // Only test.ini is left: none of the failed writes leaves a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

} // namespace
