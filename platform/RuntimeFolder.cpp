// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/RuntimeFolder.h"

#include "platform/SysUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// tmpfs, as the counters block wants, and never cleaned by age.
const char* const kFolderBase = "/dev/shm";
const char* const kAdvice = "; set XDG_RUNTIME_DIR to a folder of your own with mode 0700";

bool Absolute(const char* path) { return path && path[0] == '/'; }

std::string Home()
{
    if (const char* home = std::getenv("HOME"); Absolute(home))
        return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && Absolute(found->pw_dir))
        return found->pw_dir;
    return {};
}

std::string StateFolder()
{
    if (const char* state = std::getenv("XDG_STATE_HOME"); Absolute(state))
        return std::string(state) + "/varno";
    const std::string home = Home();
    if (home.empty())
        throw Exception("Cannot make a private run-time folder: this user has no home folder" + std::string(kAdvice));
    return home + "/.local/state/varno";
}

// Names this machine: a home on a network file system is shared by
// machines whose run-time folders are not.
std::string MachineName()
{
    std::string id;
    if (const int fd = ::open("/etc/machine-id", O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        for (ssize_t i = 0; i < n && std::isxdigit(static_cast<unsigned char>(buf[i])); ++i)
            id += buf[i];
    }
    if (id.size() == 32)
        return id;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "localhost";
    std::string name = host;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

// $XDG_RUNTIME_DIR as the session set it, if it is this user's: another
// user's folder (su, sudo -E keep the variable), a folder that is gone
// (the session ended) or one that others may write is not.
bool UsableRuntimeDir(const char* dir)
{
    struct stat st {};
    return Absolute(dir) && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

std::string FolderPrefix() { return std::string(kFolderBase) + "/varno-" + std::to_string(::geteuid()) + "."; }

// A folder only this user can enter: a directory, not a link, with no
// permission for group or others.
bool PrivateFolderOfUser(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The folder the link names, if it may be used.
std::string Follow(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string folder(target, size_t(n));
    // Only a folder of the kind this code makes: one under a name of this
    // user in the shared base, without a way out of it.
    const std::string prefix = FolderPrefix();
    if (folder.compare(0, prefix.size(), prefix) != 0 || folder.find('/', prefix.size()) != std::string::npos)
        return {};
    return PrivateFolderOfUser(folder) ? folder : std::string();
}

std::string Describe(const std::string& path, const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder";
    if (st.st_uid != ::geteuid())
        return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(::geteuid());
    return path + " may be written by others";
}

// Makes the state folder and its parents (mode 0700) where missing, and
// checks that the folder itself is this user's and closed to writes by
// others, who could otherwise replace the link.
void PrepareStateFolder(const std::string& dir)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("Cannot make a private run-time folder: cannot create " + part + ": " +
                            std::strerror(errno) + kAdvice);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw Exception("Cannot make a private run-time folder: cannot use " + dir + ": " + std::strerror(errno) +
                        kAdvice);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        throw Exception("Cannot make a private run-time folder: " + Describe(dir, st) + kAdvice);
}

// Holds an exclusive flock on a folder while it lives.
class TFolderLock {
public:
    explicit TFolderLock(const std::string& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw Exception("Cannot make a private run-time folder: cannot open " + dir + ": " +
                            std::strerror(errno) + kAdvice);
        // Only this user's own programs can hold it, each for a moment.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~TFolderLock() { ::close(fd_); }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int fd_;
};

std::string MakeFolder(const std::string& stateDir, const std::string& link)
{
    PrepareStateFolder(stateDir);
    const TFolderLock hold(stateDir);
    // Another program may have made it while this one waited.
    if (std::string folder = Follow(link); !folder.empty())
        return folder;

    std::string pattern = FolderPrefix() + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw Exception("Cannot make a private run-time folder in " + std::string(kFolderBase) + ": " +
                        std::strerror(errno) + kAdvice);
    // mkdtemp asks for 0700, which the umask may narrow to something
    // useless; the folder is ours, in a sticky folder nobody else may
    // rename in, so setting it by name is safe.
    ::chmod(pattern.c_str(), 0700);

    // The new link goes in under a name of its own, then over the old one in
    // one rename: a reader sees the old link or the new one, never none.
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(pattern.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        ::rmdir(pattern.c_str());
        throw Exception("Cannot make a private run-time folder: cannot write " + link + ": " +
                        std::strerror(error) + kAdvice);
    }
    return pattern;
}

} // namespace

std::string RuntimeFolderLink() { return StateFolder() + "/runtime-" + MachineName(); }

std::string PrivateRuntimeDir(TRuntimeFolderUse Use)
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); UsableRuntimeDir(xdg))
        return xdg;
    if (Use == TRuntimeFolderUse::FindOnly) {
        try {
            return Follow(RuntimeFolderLink());
        } catch (const Exception&) {
            return {};
        }
    }
    const std::string link = RuntimeFolderLink();
    if (std::string folder = Follow(link); !folder.empty())
        return folder;
    return MakeFolder(StateFolder(), link);
}
