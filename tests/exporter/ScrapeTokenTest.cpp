// SPDX-License-Identifier: GPL-3.0-or-later
// The exporter's token file: made once, private, the same for exporters
// that start together; files others could read, or that hold no token,
// refused; and what an Authorization header must carry.

#include "exporter/ScrapeToken.h"
#include "platform/SysUtils.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string Contents(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ScrapeToken, MadeOnceInAPrivateFileAndKept)
{
    const TTempDir dir("varno-token");
    // The folder of the settings, and the one above, may not exist yet
    // (the tray never ran).
    const std::string path = dir.File("config/varno/varno-exporter.token");
    // Neither "config" nor "config/varno" exists yet, so the call has to create both folders
    // before it writes the token.
    const std::string token = LoadOrCreateScrapeToken(path);
    // A made token is exactly 64 lowercase hex characters.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_EQ(Contents(path), token + "\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, so
    // any of them set would also fail this check.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const char* folder : {"config", "config/varno"}) {
        ASSERT_EQ(stat(dir.File(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // A second call on the same path reads the existing file and does not make a new token.
    EXPECT_EQ(LoadOrCreateScrapeToken(path), token);
    // Another path gets a different token, so made tokens do not repeat.
    EXPECT_NE(LoadOrCreateScrapeToken(dir.File("other.token")), token);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("config/varno")), fs::directory_iterator()), 1);
}

// Exporters that start at once (a login and a restart) agree on one token.
TEST(ScrapeToken, ExportersStartingTogetherAgree)
{
    const TTempDir dir("varno-token");
    const std::string path = dir.File("varno-exporter.token");
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 8; ++i) {
        // Each child has its own pipe; the parent keeps only the read end.
        int pipe_[2];
        ASSERT_EQ(pipe(pipe_), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child writes its token, or the error text, to the pipe and leaves with _exit so that
        // the forked test runner does not carry on in the child.
        if (pid == 0) {
            close(pipe_[0]);
            std::string token;
            try {
                token = LoadOrCreateScrapeToken(path);
            } catch (const Exception& e) {
                // An error's text cannot equal a token, so any failure shows up as a second entry
                // in the set.
                token = e.Message();
            }
            const ssize_t n = write(pipe_[1], token.data(), token.size());
            _exit(n == ssize_t(token.size()) ? 0 : 1);
        }
        // The parent closes its write end so that read returns 0 once the child has exited.
        close(pipe_[1]);
        children.emplace_back(pid, pipe_[0]);
    }
    std::set<std::string> tokens;
    for (const auto& [pid, fd] : children) {
        std::string token;
        char buffer[256];
        ssize_t n;
        // Reads until end of file, because one write may arrive in several pieces.
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            token.append(buffer, std::size_t(n));
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        tokens.insert(token);
    }
    // All eight children must report the same string, and that string must be the one left in the
    // file.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(*tokens.begin() + "\n", Contents(path));
}

TEST(ScrapeToken, FilesThatCannotBeTrustedAreRefusedAndKept)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string good = "0123456789abcdef0123456789abcdef\n";
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Make;
        const char* Says;
    };
    // The file is written first and chmod is applied afterwards, so the final mode is exactly the
    // one given.
    auto file = [](const std::string& text, mode_t mode) {
        return [=](const std::string& p) {
            std::ofstream(p) << text;
            chmod(p.c_str(), mode);
        };
    };
    // Says is text that must appear in the error message, alongside the path.
    const Case cases[] = {
        {"readable by others", file(good, 0644), "may be read or changed by other users (mode 0644); run: chmod 600"},
        {"writable by the group", file(good, 0620), "(mode 0620)"},
        {"too short", file("secret\n", 0600), "holds no token"},
        {"empty", file("", 0600), "holds no token"},
        {"two words", file("0123456789abcdef 0123456789abcdef\n", 0600), "holds no token"},
        {"control character", file("0123456789abcdef\x1b" "0123456789abcdef\n", 0600), "holds no token"},
        {"too large", file(std::string(5000, 'a'), 0600), "too large"},
        {"another user's", [&](const std::string& p) {
             file(good, 0600)(p);
             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }, "belongs to another user"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link", [&](const std::string& p) {
             // The link points at a valid token file, so the refusal can only come from the link
             // itself.
             file(good, 0600)(p + ".target");
             fs::create_symlink(p + ".target", p);
         }, "is a symbolic link"},
    };
    const TTempDir dir("varno-token");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File(std::string(c.Name) + ".token");
        c.Make(path);
        // Only regular files are read, judged without following links: opening the FIFO for
        // reading would block with no writer.
        const std::string before = fs::is_regular_file(fs::symlink_status(path)) ? Contents(path) : "";
        try {
            LoadOrCreateScrapeToken(path);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(path), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
        }
        // A refused regular file keeps its bytes and is not replaced with a new token.
        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(Contents(path), before);
        }
    }
    // A token of the user's own choosing, blanks around it dropped.
    const std::string own = dir.File("own.token");
    // The spaces and the "\r\n" are trimmed, and a 24-character token that is not hex is still
    // accepted.
    file("  my-own-token-of-20-chars \r\n", 0600)(own);
    EXPECT_EQ(LoadOrCreateScrapeToken(own), "my-own-token-of-20-chars");
}

// The cases show the scheme word matched in any case, blanks around the token allowed, and the
// token compared byte for byte, so an uppercase "F" or an extra character refuses it.
TEST(ScrapeToken, AuthorizationCarriesExactlyTheToken)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string Header;
        bool Authorized;
    } cases[] = {
        {"Bearer " + token, true},
        {"bearer " + token, true},
        {"BEARER\t" + token + " ", true},
        {"Bearer   " + token, true},
        {"", false},
        {"Bearer", false},
        {"Bearer ", false},
        {token, false},
        {"Basic " + token, false},
        {"Bearer" + token, false},
        {"Bearer " + token.substr(0, 31), false},
        {"Bearer " + token + "0", false},
        {"Bearer " + token + " x", false},
        {"Bearer " + std::string(32, 'f'), false},
        {"Bearer " + token.substr(0, 31) + "F", false},
        {"Bearer " + std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
    };
    // The last case is built with an explicit length of 32, so the NUL stays inside the header in
    // place of the token's '0'.
    for (const auto& c : cases)
        EXPECT_EQ(AuthorizedBy(c.Header, token), c.Authorized) << c.Header;
}

} // namespace
