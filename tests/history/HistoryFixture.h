// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private folder for history files and a fixed time zone, restored after.

#include "history/HistoryStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

class HistoryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/varno-history-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
        if (const char* tz = std::getenv("TZ"))
            SavedTZ = tz;
        UseTimeZone("UTC0");
    }
    void TearDown() override
    {
        std::filesystem::remove_all(Folder);
        if (SavedTZ)
            setenv("TZ", SavedTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // POSIX zones need no zone files: "UTC-2" is two hours east of UTC.
    static void UseTimeZone(const std::string& Zone)
    {
        setenv("TZ", Zone.c_str(), 1);
        tzset();
    }
    std::string File(const std::string& Name = "history.db") const { return Folder + "/" + Name; }
    static std::string Contents(const std::string& Path)
    {
        std::ifstream in(Path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Unix seconds of a UTC date and time.
    static std::int64_t Utc(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0)
    {
        std::tm t{};
        t.tm_year = Year - 1900;
        t.tm_mon = Month - 1;
        t.tm_mday = Day;
        t.tm_hour = Hour;
        t.tm_min = Minute;
        t.tm_sec = Second;
        return timegm(&t);
    }

    std::string Folder;
    std::optional<std::string> SavedTZ;
};
