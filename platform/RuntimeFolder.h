// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user's private run-time folder, decided in one place: the counters
// block and its lock, the tray's instance lock, the capture dump file and
// the name queries' output files all live in it, so every program of the
// user finds the same files.
//
// 1. $XDG_RUNTIME_DIR when it names a folder of this user that nobody else
//    may write: the session's own folder (logind makes it /run/user/UID,
//    mode 0700). Another user's folder (su and sudo -E keep the variable),
//    one that is gone or a relative path is passed over.
// 2. Otherwise a folder made with mkdtemp, /dev/shm/varno-UID.XXXXXX, found
//    through a symbolic link in the user's own state folder:
//    $XDG_STATE_HOME/varno/runtime-MACHINE ($HOME/.local/state when the
//    variable is unset or not absolute), MACHINE being /etc/machine-id (the
//    host name without one), so that a home shared by several machines
//    keeps one link per machine.
//
// Any fixed name in a folder that every user may write (/tmp/varno-UID,
// /dev/shm/VarnoTray) can be taken first by another user, which would stop
// this user's tray; a name that only this user's own folder knows cannot.
// The folder the link names is used only when it is a directory (not a
// link) of this user with mode 0700; otherwise, when making, a fresh one
// replaces it, under an exclusive flock on the state folder so that two
// programs starting together agree on one.

#include <string>

enum class TRuntimeFolderUse {
    Make,      // make the folder (and the link) when there is none yet
    FindOnly,  // only look: readers, which have nothing to read without one
};

// The folder, without a trailing "/". With FindOnly, "" when the user has
// none yet (or the link names one that cannot be used). With Make, raises
// Exception with the cause and what to do when no folder can be had.
std::string PrivateRuntimeDir(TRuntimeFolderUse Use = TRuntimeFolderUse::Make);

// Where the link of rule 2 lives, for messages and tests: the state folder's
// link for this machine. Raises Exception when there is no home to put it.
std::string RuntimeFolderLink();
