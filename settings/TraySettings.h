// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tray's settings file: section "Settings" of an initialisation file
// beside the program (VarnoTray.ini), with every key, its default and its
// rule here. The tray reads and writes it; varno-exporter reads which
// ranges file the tray counts with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TProgramFiles;

// The values of the file.
struct TTraySettings {
    // "Adaptor Index": the adapter's position in the capture's list, -1 for
    // none. Absent or not an integer: the position in use.
    int AdapterIndex = 0;
    // "Adaptor Name": the device name stored beside the index, so that the
    // adapter is found again when positions shift (FollowAdapter). Absent:
    // empty, which follows nothing.
    std::string AdapterName;
    // "Allow Ranges File", as written: see RangesFilePath. Absent: the
    // default ranges file.
    std::string RangesFile;
    // "Start Connected": monitor from the start; written "1" or "0", and
    // true when it reads as an integer other than 0. Absent: false.
    bool StartConnected = false;
};

class TTraySettingsFile {
public:
    static constexpr const char* Section = "Settings";
    static constexpr const char* AdaptorIndexKey = "Adaptor Index";
    static constexpr const char* AdaptorNameKey = "Adaptor Name";
    static constexpr const char* AllowRangesFileKey = "Allow Ranges File";
    static constexpr const char* StartConnectedKey = "Start Connected";
    // Settings files larger than this are refused rather than read.
    static constexpr std::int64_t MaxFileSize = 1024 * 1024;

    // FileName: the settings file. ConfigDir (ending in "/"): where a ranges
    // file named without a folder is. DefaultRangesFile: the ranges file
    // when the settings name none.
    TTraySettingsFile(std::string FileName, std::string ConfigDir, std::string DefaultRangesFile);
    // The tray's file as another program of the same place finds it:
    // VarnoTray.ini in the folder of the user's files.
    static TTraySettingsFile OfTray(const TProgramFiles& Files);

    const std::string& FileName() const { return FFileName; }
    const std::string& DefaultRangesFile() const { return FDefaultRangesFile; }

    // Raises Exception "Cannot read <file>: <reason>" when the file
    // exists but cannot be read as a settings file (no permission, not a
    // regular file, larger than MaxFileSize). A missing file is fine: the
    // defaults apply.
    void CheckReadable() const;

    // What a file that cannot be read gives: the tray reports it, a program
    // that only looks (varno-exporter) goes on with what can be read.
    enum class TUnreadable { Raise, Defaults };
    // The values, each absent key at its default; CurrentAdapterIndex is
    // the default of "Adaptor Index".
    TTraySettings Read(int CurrentAdapterIndex, TUnreadable Unreadable = TUnreadable::Raise) const;

    // "Allow Ranges File" as the path to read: a name without a folder is
    // taken from ConfigDir (beside the program, or the user's folder of an
    // installed one), not from the working folder.
    std::string RangesFilePath(const std::string& RangesFile) const;
    // The ranges file that the settings name, as the path to read.
    std::string RangesFilePath(TUnreadable Unreadable = TUnreadable::Raise) const
    {
        return RangesFilePath(Read(0, Unreadable).RangesFile);
    }

    // Stores all four keys, "Adaptor Name" after the three classic ones, in
    // one replacement of the file: either it gets all of them or it stays as
    // it was; other sections and keys stay. Raises Exception "Unable to
    // write to <file>" on failure, and for a file that CheckReadable refuses
    // (it is left as it is).
    void Save(const TTraySettings& Settings) const;

private:
    std::string FFileName;
    std::string FConfigDir;
    std::string FDefaultRangesFile;
};

// The adapter that Settings name, among Names (the capture's device names
// in their order): the stored index, while no name is stored or the adapter
// there carries it; else the position of the adapter of that name. Nothing
// when the named adapter is not there (any more).
std::optional<int> FollowAdapter(const TTraySettings& Settings, const std::vector<std::string>& Names);
