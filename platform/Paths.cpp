// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Paths.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

std::string ExePath()
{
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the n bytes it reports; a
    // failure gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, size_t(n));
}

std::string ExeDir()
{
    std::string path = ExePath();
    const auto slash = path.rfind('/');
    // An empty ExePath has no slash, so it yields "./".
    if (slash == std::string::npos)
        return "./";
    // Keeps the slash: "/usr/bin/tray" gives "/usr/bin/".
    return path.substr(0, slash + 1);
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }
