// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the program's files live.

#include <string>

// Full path of the running executable.
std::string ExePath();
// Its folder, with a trailing "/".
std::string ExeDir();

bool FileExists(const std::string& path);
// Removes a file; false when it could not be removed (missing included).
bool DeleteFile(const std::string& path);
