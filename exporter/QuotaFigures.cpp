// SPDX-License-Identifier: GPL-3.0-or-later
#include "exporter/QuotaFigures.h"

#include "history/HistoryStore.h"
#include "history/Quota.h"
#include "platform/SysUtils.h"
#include "settings/RangesLoader.h"

#include <memory>

std::vector<TQuotaFigures> ReadQuotaFigures(const std::string& RangesFile, const std::string& HistoryFile,
                                            std::int64_t Now)
{
    std::vector<TQuotaFigures> quotas;
    // The tray names a quota it cannot read at Start, and that range has
    // none: so none here either.
    for (const auto& q : ReadRangeQuotas(RangesFile).Quotas)
        quotas.push_back({q.Range, q.Name, q.Quota.Bytes, q.Quota.StartDay, std::nullopt});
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
