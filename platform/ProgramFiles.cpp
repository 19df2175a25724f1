// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ProgramFiles.h"

#include "platform/Paths.h"
#include "platform/SysUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Where the Debian package puts things, and where this build would install
// them (its prefix, set by cmake/VarnoInstallDirs.cmake).
const char* const kPackageBinDir = "/usr/bin";
const char* const kPackageHelperDir = "/usr/lib/varno";
const char* const kPackageDataDir = "/usr/share/varno";
#ifndef VARNO_INSTALL_BINDIR
#define VARNO_INSTALL_BINDIR "/usr/bin"
#define VARNO_INSTALL_HELPERDIR "/usr/lib/varno"
#define VARNO_INSTALL_DATADIR "/usr/share/varno"
#endif

namespace {

const char* const kFolder = "varno";

std::string WithoutTrailingSlashes(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

bool Absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The XDG rules: a variable that is unset, empty or not absolute is ignored
// and the folder under the home directory is used instead.
std::string XdgFolder(const std::string& variable, const std::string& home, const char* underHome)
{
    if (Absolute(variable))
        return WithoutTrailingSlashes(variable);
    return WithoutTrailingSlashes(home) + underHome;
}

std::string Canonical(const std::string& dir)
{
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf))
        return buf;
    return dir;
}

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void MakeFolders(const std::string& dir)
{
    std::string path;
    size_t pos = 0;
    while (pos < dir.size()) {
        const size_t next = dir.find('/', pos + 1);
        path = dir.substr(0, next);
        pos = next == std::string::npos ? dir.size() : next;
        if (path.empty() || path == "/")
            continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("Cannot create " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw Exception("Cannot create " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw Exception("Cannot create " + dir + ": not a folder");
}

void CopyNew(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw Exception("Cannot read " + from + ": " + std::strerror(errno));
    std::vector<char> text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        text.insert(text.end(), buf, buf + n);
    const int readError = n < 0 ? errno : 0;
    ::close(in);
    if (readError)
        throw Exception("Cannot read " + from + ": " + std::strerror(readError));

    // O_EXCL: a file that appeared meanwhile, or a link planted there, is
    // never written through.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0)
        throw Exception("Cannot create " + to + ": " + std::strerror(errno));
    size_t done = 0;
    int writeError = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(out, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            writeError = errno;
            break;
        }
        done += size_t(w);
    }
    if (::close(out) != 0 && !writeError)
        writeError = errno;
    if (writeError) {
        ::unlink(to.c_str());
        throw Exception("Cannot write " + to + ": " + std::strerror(writeError));
    }
}

} // namespace

TProgramFiles ProgramFilesFor(const TProgramPlace& Place)
{
    const auto slash = Place.ExePath.rfind('/');
    const std::string exeDir = slash == std::string::npos ? "." : Place.ExePath.substr(0, slash);
    const std::string exeName = slash == std::string::npos ? Place.ExePath : Place.ExePath.substr(slash + 1);
    const std::string dir = WithoutTrailingSlashes(exeDir.empty() ? "/" : exeDir);

    TProgramFiles f;
    f.Installed = dir == WithoutTrailingSlashes(Place.InstalledBinDir)
                  || dir == WithoutTrailingSlashes(Place.InstalledHelperDir);
    if (!f.Installed) {
        const std::string beside = dir == "/" ? "/" : dir + "/";
        f.ConfigDir = f.DataDir = f.HelperDir = beside;
        f.SettingsFile = Place.ExePath + ".ini";
    } else {
        // A home that is not an absolute path is no home: writes then fail
        // with the file's name rather than land in the working folder.
        const std::string home = Absolute(Place.Home)         ? Place.Home
                                 : Absolute(Place.PasswdHome) ? Place.PasswdHome
                                                              : "/nonexistent";
        f.ConfigDir = XdgFolder(Place.ConfigHome, home, "/.config") + "/" + kFolder + "/";
        f.DataDir = XdgFolder(Place.DataHome, home, "/.local/share") + "/" + kFolder + "/";
        f.HelperDir = WithoutTrailingSlashes(Place.InstalledHelperDir) + "/";
        f.SettingsFile = f.ConfigDir + exeName + ".ini";
        f.ExampleRangesFile = WithoutTrailingSlashes(Place.InstalledDataDir) + "/VarnoRanges.ini";
    }
    f.RangesFile = f.ConfigDir + "VarnoRanges.ini";
    f.NodesFile = f.ConfigDir + "Nodes.ini";
    f.HistoryFile = f.DataDir + "VarnoHistory.db";
    return f;
}

TProgramPlace ThisProgramPlace()
{
    TProgramPlace p;
    p.ExePath = ExePath();
    // The executable's path comes resolved from the kernel; so must the
    // folders it is compared with (/bin and /usr/bin are one on Debian).
    // Installed by `cmake --install` the programs live under this build's
    // prefix; otherwise they are judged against the package's folders.
    p.InstalledBinDir = Canonical(VARNO_INSTALL_BINDIR);
    p.InstalledHelperDir = Canonical(VARNO_INSTALL_HELPERDIR);
    p.InstalledDataDir = VARNO_INSTALL_DATADIR;
    if (!ProgramFilesFor(p).Installed) {
        p.InstalledBinDir = Canonical(kPackageBinDir);
        p.InstalledHelperDir = Canonical(kPackageHelperDir);
        p.InstalledDataDir = kPackageDataDir;
    }
    p.ConfigHome = Environment("XDG_CONFIG_HOME");
    p.DataHome = Environment("XDG_DATA_HOME");
    p.Home = Environment("HOME");
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        p.PasswdHome = found->pw_dir;
    return p;
}

TProgramFiles ProgramFiles() { return ProgramFilesFor(ThisProgramPlace()); }

void PrepareUserFiles(const TProgramFiles& Files)
{
    if (!Files.Installed)
        return;
    MakeFolders(WithoutTrailingSlashes(Files.ConfigDir));
    if (FileExists(Files.SettingsFile) || FileExists(Files.RangesFile) || Files.ExampleRangesFile.empty())
        return;
    CopyNew(Files.ExampleRangesFile, Files.RangesFile);
}
