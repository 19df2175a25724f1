// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One running copy per user: a lock that a process holds for its whole run.

#include <memory>
#include <string>
#include <sys/types.h>

class TInstanceLock {
public:
    // Takes an exclusive flock(2) on Path, creating the file (mode 0600)
    // when it is missing. Returns null when another process holds it.
    // Raises Exception when the file cannot be used: it cannot be created
    // or opened, is a symbolic link, is not a regular file, or belongs to
    // another user.
    static std::unique_ptr<TInstanceLock> TryAcquire(const std::string& Path);

    // Removes the file, then lets the lock go: the folder is left as it was
    // found.
    ~TInstanceLock();

    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    const std::string& Path() const { return FPath; }

private:
    TInstanceLock(std::string path, int fd, dev_t dev, ino_t ino);

    std::string FPath;
    int FFd;
    dev_t FDev;
    ino_t FIno;
};

// The path the tray locks: in the user's private run-time folder, beside
// the counters block.
std::string TrayInstanceLockPath();
