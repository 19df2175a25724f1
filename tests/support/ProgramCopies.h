// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Programs of this build copied where another user can run them. A test
// that acts as another user (nobody) has to work from any folder the tree
// was cloned into, root's home (mode 0700) among them: that user runs the
// copies, from a temporary folder of the test's own that everyone may
// enter, removed with them.

#include "tests/support/TempDir.h"

#include <filesystem>
#include <initializer_list>
#include <string>

class TProgramCopies {
public:
    // Copies each of Programs from the folder BinDir (the build's bin/).
    TProgramCopies(const std::string& BinDir, std::initializer_list<std::string> Programs) : dir_("varno-programs")
    {
        namespace fs = std::filesystem;
        constexpr fs::perms everyoneRuns = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(dir_.Path(), everyoneRuns, fs::perm_options::replace);
        for (const std::string& program : Programs) {
            const fs::path copy = dir_.Path() / program;
            fs::copy_file(fs::path(BinDir) / program, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, everyoneRuns, fs::perm_options::replace);
        }
    }

    // The folder, as SetCaptureHelperDir takes it.
    std::string Dir() const { return dir_.Path().string(); }
    std::string Path(const std::string& Program) const { return dir_.File(Program); }

private:
    ::TTempDir dir_;
};
