// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/InstanceLock.h"

#include "platform/RuntimeFolder.h"
#include "platform/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

TInstanceLock::TInstanceLock(std::string path, int fd, dev_t dev, ino_t ino)
    : FPath(std::move(path)), FFd(fd), FDev(dev), FIno(ino)
{
}

TInstanceLock::~TInstanceLock()
{
    // Unlinked while still locked: a process that opened the old file and
    // waits for it sees, once it has the lock, that the name is gone and
    // starts over on a new file.
    struct stat st {};
    if (::lstat(FPath.c_str(), &st) == 0 && st.st_dev == FDev && st.st_ino == FIno)
        ::unlink(FPath.c_str());
    ::close(FFd);
}

std::unique_ptr<TInstanceLock> TInstanceLock::TryAcquire(const std::string& Path)
{
    // Each round either returns or finds that the file it locked was
    // removed by a holder that just ended; a few rounds settle any race.
    for (int round = 0; round < 100; ++round) {
        // O_NOFOLLOW: a link planted in the folder is refused, not followed.
        const int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            throw Exception("Cannot use " + Path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            throw Exception("Cannot use " + Path + ": " + std::strerror(e));
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            throw Exception("Refusing " + Path + ": not a regular file of this user");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK)
                return nullptr;
            throw Exception("Cannot lock " + Path + ": " + std::strerror(e));
        }
        struct stat now {};
        if (::lstat(Path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return std::unique_ptr<TInstanceLock>(new TInstanceLock(Path, fd, st.st_dev, st.st_ino));
        ::close(fd);
    }
    throw Exception("Cannot lock " + Path + ": it keeps being replaced");
}

std::string TrayInstanceLockPath() { return PrivateRuntimeDir() + "/VarnoTray.instance"; }
