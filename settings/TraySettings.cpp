// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/TraySettings.h"

#include "platform/IniFiles.h"
#include "platform/ProgramFiles.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns one descriptor and closes it when it leaves scope, so every return and throw in
// CheckReadable lets go of the file.
struct TFileDescriptor {
    int fd = -1;
    ~TFileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

TTraySettingsFile::TTraySettingsFile(std::string FileName, std::string ConfigDir, std::string DefaultRangesFile)
    : FFileName(std::move(FileName)), FConfigDir(std::move(ConfigDir)), FDefaultRangesFile(std::move(DefaultRangesFile))
{
}

TTraySettingsFile TTraySettingsFile::OfTray(const TProgramFiles& Files)
{
    return TTraySettingsFile(Files.ConfigDir + "VarnoTray.ini", Files.ConfigDir, Files.RangesFile);
}

void TTraySettingsFile::CheckReadable() const
{
    const std::string& file = FFileName;
    // O_NONBLOCK: a FIFO in the file's place must not hang the caller here.
    TFileDescriptor f{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        // A missing file passes the check, so Read and Save go on as if the file were empty.
        if (errno == ENOENT)
            return;
        throw Exception("Cannot read " + file + ": " + std::strerror(errno));
    }
    // fstat on the opened descriptor looks at the very file that was opened, not at whatever the
    // path names a moment later.
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw Exception("Cannot read " + file + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw Exception("Cannot read " + file + ": not a regular file");
    // A file of exactly MaxFileSize bytes still passes; one byte more is refused.
    if (st.st_size > MaxFileSize)
        throw Exception("Cannot read " + file + ": larger than " + std::to_string(MaxFileSize) + " bytes");
}

TTraySettings TTraySettingsFile::Read(int CurrentAdapterIndex, TUnreadable Unreadable) const
{
    // Filled before anything is read, so these two fields already hold their defaults if the file
    // yields nothing.
    TTraySettings s;
    s.AdapterIndex = CurrentAdapterIndex;
    s.RangesFile = FDefaultRangesFile;
    // Only Raise checks up front; under Defaults a failure shows up as an exception from TIniFile,
    // which the handler below turns into defaults.
    if (Unreadable == TUnreadable::Raise)
        CheckReadable();
    try {
        // A file that cannot be read reads as empty here: every key at its default.
        const TIniFile file(FFileName);
        s.AdapterIndex = file.ReadInteger(Section, AdaptorIndexKey, CurrentAdapterIndex);
        s.AdapterName = file.ReadString(Section, AdaptorNameKey, "");
        s.RangesFile = file.ReadString(Section, AllowRangesFileKey, FDefaultRangesFile);
        s.StartConnected = file.ReadBool(Section, StartConnectedKey, false);
    } catch (const Exception&) {
        if (Unreadable == TUnreadable::Raise)
            throw;
        // Resets every field, including any read before the failure, so the caller never gets a
        // mix of file values and defaults.
        s = TTraySettings{CurrentAdapterIndex, "", FDefaultRangesFile, false};
    }
    return s;
}

std::string TTraySettingsFile::RangesFilePath(const std::string& RangesFile) const
{
    // For example, "ranges.txt" with ConfigDir "/home/u/cfg/" becomes "/home/u/cfg/ranges.txt"; an
    // empty name and a path starting with "/" come back unchanged.
    if (!RangesFile.empty() && RangesFile.front() != '/')
        return FConfigDir + RangesFile;
    return RangesFile;
}

void TTraySettingsFile::Save(const TTraySettings& Settings) const
{
    // A file the tray would not read stays as it is.
    try {
        // Any refusal, whatever its reason, is reported only as a failure to write.
        CheckReadable();
    } catch (const Exception&) {
        throw Exception("Unable to write to " + FFileName);
    }
    TIniFile(FFileName).WriteStrings(Section, {{AdaptorIndexKey, std::to_string(Settings.AdapterIndex)},
                                               {StartConnectedKey, Settings.StartConnected ? "1" : "0"},
                                               {AllowRangesFileKey, Settings.RangesFile},
                                               {AdaptorNameKey, Settings.AdapterName}});
}

std::optional<int> FollowAdapter(const TTraySettings& Settings, const std::vector<std::string>& Names)
{
    const std::string& name = Settings.AdapterName;
    const int index = Settings.AdapterIndex;
    // An empty name returns the stored index as it is, even -1 or one past the end of Names. For
    // example, name "eth0" at index 1 of {"lo","eth0"} keeps 1, while in {"eth0","lo"} the search
    // below gives 0.
    if (name.empty() || (index >= 0 && std::size_t(index) < Names.size() && Names[std::size_t(index)] == name))
        return index;
    // With the same name at several positions, the first one wins.
    const auto at = std::find(Names.begin(), Names.end(), name);
    if (at == Names.end())
        return std::nullopt;
    return int(at - Names.begin());
}
