// SPDX-License-Identifier: GPL-3.0-or-later
#include "exporter/ScrapeToken.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A new token is 32 random bytes as 64 hex digits, but a token read from the file needs only
// MinimumLength characters.
constexpr std::size_t RandomBytes = 32;
constexpr std::size_t MinimumLength = 16;
// A token file is a line; anything this long is something else.
constexpr off_t LargestFile = 4096;

std::string Reason() { return std::strerror(errno); }

// Closes a descriptor however the scope ends.
class TFd {
public:
    explicit TFd(int Fd) : FFd(Fd) {}
    ~TFd()
    {
        if (FFd >= 0)
            close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

// The folder part of Path: "." for a bare name, "/" for a file directly in the root, e.g.
// "a/b/c.token" gives "a/b".
std::string Folder(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NewToken()
{
    unsigned char bytes[RandomBytes];
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked or be interrupted; the loop goes on until all 32
    // are filled and throws on any error but EINTR.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            throw Exception("Cannot make a scrape token: no random numbers: " + Reason());
        if (n > 0)
            got += std::size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// Writes a new token into a private file beside Path and links it to Path.
// False when Path appeared meanwhile (another exporter made it).
bool CreateTokenFile(const std::string& Path)
{
    // The settings' folder and those above it, private as the tray makes
    // them, when the tray has not run yet.
    const std::string folder = Folder(Path);
    std::size_t slash = 0;
    // Makes each prefix up to a slash, then the whole folder: for "a/b" it tries "a" and then
    // "a/b"; EEXIST is accepted, so folders that exist keep their mode.
    do {
        slash = folder.find('/', slash + 1);
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("Cannot make the folder " + part + " for the scrape token: " + Reason());
    } while (slash != std::string::npos);
    std::string temporary = Path + ".XXXXXX";
    const TFd fd(mkstemp(temporary.data()));
    if (fd.Get() < 0)
        throw Exception("Cannot write the scrape token file " + Path + ": " + Reason());
    const std::string text = NewToken() + "\n";
    // The chain stops at the first failure; the mode is 0600 before any byte is written, and fsync
    // runs before the file gets its final name.
    const bool written = fchmod(fd.Get(), 0600) == 0 && write(fd.Get(), text.data(), text.size()) == ssize_t(text.size()) &&
                         fsync(fd.Get()) == 0;
    const int writeError = errno;
    // link fails with EEXIST rather than replacing an existing Path, so of two exporters starting
    // at once only one token is placed, and the other returns false.
    if (!written || link(temporary.c_str(), Path.c_str()) != 0) {
        const int error = written ? errno : writeError;
        unlink(temporary.c_str());
        if (written && error == EEXIST)
            return false;
        throw Exception("Cannot write the scrape token file " + Path + ": " + std::strerror(error));
    }
    unlink(temporary.c_str());
    return true;
}

std::string ReadTokenFile(const std::string& Path)
{
    // O_NOFOLLOW refuses a symbolic link put in place after the lstat check, and O_NONBLOCK keeps
    // the open from waiting on a FIFO, which the regular-file check then refuses.
    const TFd fd(open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
        throw Exception("Cannot read the scrape token file " + Path + ": " + Reason());
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        throw Exception("Cannot read the scrape token file " + Path + ": " + Reason());
    if (!S_ISREG(st.st_mode))
        throw Exception("The scrape token file " + Path + " is not a regular file; remove it, and a new one is made");
    if (st.st_uid != geteuid())
        throw Exception("The scrape token file " + Path + " belongs to another user; remove it, and a new one is made");
    // Any group or other permission bit refuses the file; the message shows the mode in four octal
    // digits, e.g. 0644.
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        throw Exception("The scrape token file " + Path + " may be read or changed by other users (mode " + mode +
                        "); run: chmod 600 " + Path);
    }
    if (st.st_size > LargestFile)
        throw Exception("The scrape token file " + Path + " is too large to be a token; remove it, and a new one is made");
    std::string text(std::size_t(st.st_size), '\0');
    const ssize_t n = read(fd.Get(), text.data(), text.size());
    if (n < 0)
        throw Exception("Cannot read the scrape token file " + Path + ": " + Reason());
    text.resize(std::size_t(n));
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    // Spaces, tabs, CRs and LFs around the token are dropped, e.g. "  abc\n" gives "abc"; a file
    // holding only blanks gives an empty token, refused below.
    const std::string token = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    // Every byte must be printable ASCII other than a space, so a token with an inner space, or
    // with any byte of 0x80 or above, is refused.
    bool visible = token.size() >= MinimumLength;
    for (char c : token)
        visible = visible && c > ' ' && c < 0x7f;
    if (!visible)
        throw Exception("The scrape token file " + Path + " holds no token (at least " + std::to_string(MinimumLength) +
                        " letters, digits or signs on one line); remove it, and a new one is made");
    return token;
}

} // namespace

std::string LoadOrCreateScrapeToken(const std::string& Path)
{
    struct stat st {};
    if (lstat(Path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw Exception("Cannot read the scrape token file " + Path + ": " + Reason());
        // A false return, another exporter having placed its token first, needs no handling: the
        // file read next is that token.
        CreateTokenFile(Path);
    } else if (S_ISLNK(st.st_mode)) {
        throw Exception("The scrape token file " + Path +
                        " is a symbolic link; name the file itself with --token-file, or remove the link and a new "
                        "token is made");
    }
    return ReadTokenFile(Path);
}

bool AuthorizedBy(std::string_view AuthorizationHeader, std::string_view Token)
{
    // The scheme is compared case-insensitively: OR with 0x20 turns ASCII capitals into lowercase,
    // so "Bearer" and "BEARER" both pass.
    constexpr std::string_view scheme = "bearer";
    std::string_view given = AuthorizationHeader;
    // At least one byte must follow the scheme, and it must be a space or tab, so "Bearertoken" is
    // refused.
    bool ok = given.size() > scheme.size();
    for (std::size_t i = 0; ok && i < scheme.size(); ++i)
        ok = (given[i] | 0x20) == scheme[i];
    if (!ok || (given[scheme.size()] != ' ' && given[scheme.size()] != '\t'))
        return false;
    given.remove_prefix(scheme.size());
    while (!given.empty() && (given.front() == ' ' || given.front() == '\t'))
        given.remove_prefix(1);
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t'))
        given.remove_suffix(1);
    // Every byte of the token is looked at, whatever was sent.
    unsigned difference = given.size() != Token.size();
    // Bytes past the end of what was sent are compared with 0, so the loop runs Token.size() times
    // whatever was sent; the length check above makes a correct prefix of the token fail too.
    for (std::size_t i = 0; i < Token.size(); ++i)
        difference |= unsigned(std::uint8_t(Token[i]) ^ std::uint8_t(i < given.size() ? given[i] : 0));
    return difference == 0;
}
