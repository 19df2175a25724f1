// SPDX-License-Identifier: GPL-3.0-or-later
// The private run-time folder: $XDG_RUNTIME_DIR when it is the user's own,
// otherwise a folder made with mkdtemp and named by a link in the user's
// state folder.
// Real folders in /dev/shm, real links, real processes starting together,
// and the user nobody for a user without a home.

#include "platform/RuntimeFolder.h"

#include "platform/SysUtils.h"
#include "tests/support/EnvOverride.h"
#include "tests/support/Restricted.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Prefix() { return "/dev/shm/varno-" + std::to_string(::geteuid()) + "."; }

std::string LinkTarget(const std::string& link)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool IsPrivateFolderOfRoot(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 0777) == 0700;
}

// No XDG_RUNTIME_DIR; the state folder in a scratch folder of the test.
// Every folder the rule made in /dev/shm is removed afterwards.
class RuntimeFolder : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& f : made_) {
            std::error_code ec;
            if (f.rfind(Prefix(), 0) == 0)
                fs::remove_all(f, ec);
        }
    }

    // PrivateRuntimeDir(Make), remembered for removal.
    std::string Make()
    {
        std::string f = PrivateRuntimeDir();
        made_.insert(f);
        return f;
    }
    std::string Find() { return PrivateRuntimeDir(TRuntimeFolderUse::FindOnly); }

    TTempDir scratch{"varno-runtime"};
    std::string state = scratch.File("state");
    TEnvOverride noXdg{"XDG_RUNTIME_DIR", nullptr};
    TEnvOverride stateHome{"XDG_STATE_HOME", state};
    std::set<std::string> made_;
};

// $XDG_RUNTIME_DIR is the folder when it is the user's own; otherwise the
// private folder of rule 2 is, for readers and writers alike.
TEST_F(RuntimeFolder, XdgRuntimeDirWhenItIsTheUsersOwn)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string& dir)> prepare;  // the value, given a fresh path
        bool taken;
    };
    const Case cases[] = {
        {"a folder with mode 0700",
         [](const std::string& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0700);
             return d;
         },
         true},
        {"a folder others may read",
         [](const std::string& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0755);
             return d;
         },
         true},
        {"a link to a folder of ours",
         [](const std::string& d) {
             fs::create_directory(d + ".real");
             fs::create_directory_symlink(d + ".real", d);
             return d;
         },
         true},
        {"missing (the session ended)", [](const std::string& d) { return d; }, false},
        {"a file", [](const std::string& d) {
             std::ofstream(d) << "x";
             return d;
         },
         false},
        {"another user's folder (su, sudo -E)",
         [](const std::string& d) {
             fs::create_directory(d);
             EXPECT_EQ(::chown(d.c_str(), NobodyUid, NogroupGid), 0);
             return d;
         },
         false},
        {"a folder others may write",
         [](const std::string& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0777);
             return d;
         },
         false},
        {"relative", [](const std::string&) { return std::string("run"); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string value = c.prepare(scratch.File("run" + std::to_string(n++)));
        const TEnvOverride xdg("XDG_RUNTIME_DIR", value);
        if (c.taken) {
            EXPECT_EQ(Make(), value);
            EXPECT_EQ(Find(), value);
            EXPECT_FALSE(fs::exists(state)) << "nothing is made for it";
        } else {
            const std::string folder = Make();
            EXPECT_EQ(folder.rfind(Prefix(), 0), 0u) << folder;
            EXPECT_EQ(Find(), folder);
        }
    }
}

TEST_F(RuntimeFolder, FirstUseMakesAPrivateFolderThatLaterUsesFind)
{
    EXPECT_EQ(Find(), "") << "a reader finds none before the first use";
    EXPECT_FALSE(fs::exists(state)) << "and makes nothing";

    const std::string folder = Make();
    EXPECT_EQ(folder.rfind(Prefix(), 0), 0u) << folder;
    EXPECT_TRUE(IsPrivateFolderOfRoot(folder));
    EXPECT_TRUE(IsPrivateFolderOfRoot(state + "/varno"));
    const std::string link = RuntimeFolderLink();
    EXPECT_EQ(link.rfind(state + "/varno/runtime-", 0), 0u) << link;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(LinkTarget(link), folder);

    EXPECT_EQ(Make(), folder);
    EXPECT_EQ(Find(), folder);
    // Another TMPDIR (another session) finds the same folder.
    const TEnvOverride tmp("TMPDIR", scratch.File("elsewhere"));
    EXPECT_EQ(Find(), folder);
    EXPECT_EQ(Make(), folder);
}

TEST_F(RuntimeFolder, TheHomeHoldsTheLinkWithoutXdgStateHome)
{
    struct Case {
        const char* what;
        const char* stateHome;  // nullptr: unset
        std::string wantLinkFolder;
    };
    const std::string home = scratch.File("home");
    const std::string mine = scratch.File("mine");
    const Case cases[] = {
        {"XDG_STATE_HOME unset", nullptr, home + "/.local/state/varno"},
        {"XDG_STATE_HOME empty", "", home + "/.local/state/varno"},
        {"XDG_STATE_HOME relative, so ignored", "state", home + "/.local/state/varno"},
        {"XDG_STATE_HOME set", mine.c_str(), mine + "/varno"},
    };
    const TEnvOverride homeEnv("HOME", home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TEnvOverride env("XDG_STATE_HOME", c.stateHome);
        const std::string folder = Make();
        const std::string link = RuntimeFolderLink();
        EXPECT_EQ(fs::path(link).parent_path().string(), c.wantLinkFolder);
        EXPECT_EQ(LinkTarget(link), folder);
        EXPECT_TRUE(IsPrivateFolderOfRoot(c.wantLinkFolder));
    }
}

// What the link names can no longer be used: a restart emptied /dev/shm,
// another user took the name afterwards, someone changed it. A reader finds
// no folder; the next Make puts a fresh one in place and leaves the old
// name alone.
struct TStaleCase {
    const char* Name;
    std::function<void(const std::string& folder, const std::string& link, const std::string& scratch)> Spoil;
    bool OldStaysAsSpoiled;  // the spoiled folder is still there afterwards
};

void PrintTo(const TStaleCase& c, std::ostream* os) { *os << c.Name; }

class RuntimeFolderStale : public RuntimeFolder, public ::testing::WithParamInterface<TStaleCase> {};

TEST_P(RuntimeFolderStale, AFreshFolderReplacesOneThatCannotBeUsed)
{
    const TStaleCase& c = GetParam();
    const std::string old = Make();
    const std::string link = RuntimeFolderLink();
    c.Spoil(old, link, scratch.Path().string());

    EXPECT_EQ(Find(), "");
    const std::string fresh = Make();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh.rfind(Prefix(), 0), 0u) << fresh;
    EXPECT_TRUE(IsPrivateFolderOfRoot(fresh));
    EXPECT_EQ(LinkTarget(link), fresh);
    EXPECT_EQ(Find(), fresh);
    EXPECT_EQ(fs::exists(fs::symlink_status(old)), c.OldStaysAsSpoiled);
}

const TStaleCase StaleCases[] = {
    {"RemovedByARestart", [](const std::string& f, const std::string&, const std::string&) { fs::remove(f); },
     false},
    {"TakenByAnotherUserAfterARestart",
     [](const std::string& f, const std::string&, const std::string&) {
         fs::remove(f);
         ASSERT_EQ(::mkdir(f.c_str(), 0777), 0);
         ASSERT_EQ(::chown(f.c_str(), NobodyUid, NogroupGid), 0);
     },
     true},
    {"OpenedToOthers",
     [](const std::string& f, const std::string&, const std::string&) { ASSERT_EQ(::chmod(f.c_str(), 0755), 0); },
     true},
    {"ALinkToAnotherFolderOfOurs",
     [](const std::string& f, const std::string&, const std::string& scratch) {
         fs::remove(f);
         ASSERT_EQ(::mkdir((scratch + "/ours").c_str(), 0700), 0);
         fs::create_directory_symlink(scratch + "/ours", f);
     },
     true},
    {"TheLinkNamesAFolderElsewhere",
     [](const std::string& f, const std::string& link, const std::string& scratch) {
         fs::remove(f);
         ASSERT_EQ(::mkdir((scratch + "/elsewhere").c_str(), 0700), 0);
         fs::remove(link);
         fs::create_directory_symlink(scratch + "/elsewhere", link);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeFolderStale, ::testing::ValuesIn(StaleCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A state folder that others could write, or that is not the user's, holds
// no link the user can trust: Make refuses with the cause and the remedy,
// a reader finds nothing, and nothing is made in /dev/shm.
TEST_F(RuntimeFolder, AStateFolderThatIsNotPrivateIsRefused)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* cause;
    };
    const std::string varno = state + "/varno";
    const Case cases[] = {
        {"another user's",
         [&] {
             fs::create_directories(varno);
             ASSERT_EQ(::chown(varno.c_str(), NobodyUid, NogroupGid), 0);
         },
         "belongs to uid 65534"},
        {"writable by the group", [&] {
             fs::create_directories(varno);
             ASSERT_EQ(::chmod(varno.c_str(), 0770), 0);
         },
         "may be written by others"},
        {"a file in its place", [&] {
             fs::create_directories(state);
             std::ofstream(varno) << "x";
         },
         "is not a folder"},
        {"a link in its place", [&] {
             fs::create_directories(state);
             fs::create_directory_symlink(scratch.File("real"), varno);
             fs::create_directories(scratch.File("real"));
             ASSERT_EQ(::chmod(scratch.File("real").c_str(), 0700), 0);
         },
         "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        c.prepare();
        try {
            Make();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(varno + " " + c.cause), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("set XDG_RUNTIME_DIR"), std::string::npos) << e.Message();
        }
        EXPECT_EQ(Find(), "");
        EXPECT_FALSE(fs::exists(RuntimeFolderLink()));
    }
}

TEST_F(RuntimeFolder, AUserWithoutAHomeIsToldWhatToDo)
{
    const TEnvOverride noState("XDG_STATE_HOME", nullptr);
    const TEnvOverride noHome("HOME", nullptr);
    // nobody's home in the password database is /nonexistent, which nobody
    // cannot create.
    const int status = RunInChild(
                           [] {
                               try {
                                   PrivateRuntimeDir();
                                   return 1;
                               } catch (const Exception& e) {
                                   if (e.Message().find("/nonexistent") == std::string::npos ||
                                       e.Message().find("set XDG_RUNTIME_DIR") == std::string::npos)
                                       return 2;
                               }
                               return PrivateRuntimeDir(TRuntimeFolderUse::FindOnly).empty() ? 0 : 3;
                           },
                           {.AsNobody = true})
                           .Status;
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists("/nonexistent"));
}

// Programs of one user that start at the same moment (a tray and a tool at
// login) end up in one folder, not one each.
TEST_F(RuntimeFolder, ProgramsStartingTogetherAgreeOnOneFolder)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(state);
        constexpr int Count = 6;
        int go[2], answers[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(answers), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < Count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char byte;
                // All wait here, then start together when the pipe closes.
                while (::read(go[0], &byte, 1) > 0) {
                }
                std::string folder;
                try {
                    folder = PrivateRuntimeDir();
                } catch (...) {
                }
                folder.resize(PATH_MAX / 16, '\0');
                [[maybe_unused]] ssize_t n = ::write(answers[1], folder.data(), folder.size());
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(answers[1]);
        ::close(go[1]);
        std::set<std::string> folders;
        std::string buf(PATH_MAX / 16, '\0');
        for (int i = 0; i < Count; ++i) {
            ASSERT_EQ(::read(answers[0], buf.data(), buf.size()), ssize_t(buf.size()));
            folders.insert(buf.c_str());
        }
        ::close(answers[0]);
        for (pid_t pid : children)
            ::waitpid(pid, nullptr, 0);
        for (const std::string& f : folders)
            made_.insert(f);
        EXPECT_EQ(folders.size(), 1u);
        EXPECT_TRUE(IsPrivateFolderOfRoot(*folders.begin())) << *folders.begin();
        EXPECT_EQ(Find(), *folders.begin());
    }
}

} // namespace
