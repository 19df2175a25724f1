// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the programs keep the user's files, decided in one place.
//
// A program whose executable sits in the installed bin folder (or the
// installed helper folder) is installed: it is shared by every user of the
// machine, so the user's settings, ranges and node names live under
// $XDG_CONFIG_HOME/varno/ and history under $XDG_DATA_HOME/varno/. A program
// anywhere else (build/bin, or a copy of it) keeps everything beside its
// executable, helpers included.

#include <string>

// The facts the decision rests on. Folders without a trailing "/".
struct TProgramPlace {
    std::string ExePath;            // full path of the running executable
    std::string InstalledBinDir;    // where the package puts the programs (/usr/bin)
    std::string InstalledHelperDir; // where it puts the helpers (/usr/lib/varno)
    std::string InstalledDataDir;   // where it puts the example ranges (/usr/share/varno)
    std::string ConfigHome;         // $XDG_CONFIG_HOME as found, "" when unset
    std::string DataHome;           // $XDG_DATA_HOME as found, "" when unset
    std::string Home;               // $HOME as found, "" when unset
    std::string PasswdHome;         // the user's home in the password database
};

// Folders end with "/".
struct TProgramFiles {
    bool Installed = false;
    std::string ConfigDir;         // settings, ranges, node names
    std::string DataDir;           // history
    std::string HelperDir;         // varno-nbtstat, varno-ping
    std::string SettingsFile;      // the executable's name + ".ini", in ConfigDir
    std::string RangesFile;        // default "Allow Ranges File": ConfigDir + "VarnoRanges.ini"
    std::string NodesFile;         // ConfigDir + "Nodes.ini"
    std::string HistoryFile;       // DataDir + "VarnoHistory.db"
    std::string ExampleRangesFile; // installed: the packaged example; "" in a build tree
};

// The one decision: what a program at Place uses.
TProgramFiles ProgramFilesFor(const TProgramPlace& Place);

// The running program's place: its executable, the folders this build
// installs to, and the environment.
TProgramPlace ThisProgramPlace();

// ProgramFilesFor(ThisProgramPlace()).
TProgramFiles ProgramFiles();

// An installed program's first start: creates ConfigDir (mode 0700, as the
// XDG base directory rules ask) and, when the folder has neither the
// settings file nor the ranges file, puts the example ranges file there.
// Does nothing in a build tree. Raises Exception when the folder cannot be
// made or the copy fails; a half-written copy is removed.
void PrepareUserFiles(const TProgramFiles& Files);
