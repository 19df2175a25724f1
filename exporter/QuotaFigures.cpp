#include "exporter/QuotaFigures.h"

#include "history/HistoryStore.h"
#include "history/Quota.h"
#include "platform/IniFiles.h"
#include "ranges/RangesFile.h"
#include "sharedmap/SharedMemoryMap.h"

#include <memory>

std::string TrayRangesFile(const std::string& SettingsFile, const std::string& ConfigDir,
                           const std::string& DefaultRangesFile)
{
    std::string name;
    try {
        name = TIniSnapshot(SettingsFile).ReadString("Settings", "Allow Ranges File", DefaultRangesFile);
    } catch (const Exception&) {
        name = DefaultRangesFile;
    }
    if (!name.empty() && name.front() != '/')
        name = ConfigDir + name;
    return name;
}

std::vector<TQuotaFigures> ReadQuotaFigures(const std::string& RangesFile, const std::string& HistoryFile,
                                            std::int64_t Now)
{
    std::vector<TQuotaFigures> quotas;
    try {
        const TIniSnapshot file = ReadRangesFile(RangesFile);
        TRangeTexts texts;
        for (int number = 1; number <= TVarnoTraySharedMemoryMap::RecordCount && ReadRangeTexts(file, number, texts);
             ++number) {
            if (texts.MonthlyQuota.empty())
                continue;
            const auto bytes = ParseQuotaSize(texts.MonthlyQuota);
            const auto day = ParseQuotaStartDay(texts.QuotaStartDay);
            // The tray names a quota it cannot read at Start, and that
            // range has none: so none here either.
            if (bytes && day)
                quotas.push_back({number, texts.DisplayName, *bytes, *day, std::nullopt});
        }
    } catch (const Exception&) {
        return {};
    }
    if (quotas.empty())
        return quotas;

    std::unique_ptr<THistoryStore> store;
    try {
        store = std::make_unique<THistoryStore>(HistoryFile, THistoryStore::TMode::ReadOnly);
        for (TQuotaFigures& q : quotas)
            q.Used = store->Used(q.Range, q.Name, QuotaMonthStart(Now, q.StartDay));
    } catch (const Exception&) {
        for (TQuotaFigures& q : quotas)
            q.Used.reset();
    }
    return quotas;
}
