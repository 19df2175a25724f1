// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/Quota.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

namespace {

std::string Lower(std::string text)
{
    // tolower is given an unsigned char value, so bytes above 127 cannot pass a negative value to
    // it.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trimmed(const std::string& text)
{
    size_t first = 0, last = text.size();
    // Every byte up to 32, control characters included, counts as space. Bytes above 127 are kept.
    while (first < last && static_cast<unsigned char>(text[first]) <= 32)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32)
        --last;
    return text.substr(first, last - first);
}

} // namespace

std::optional<std::int64_t> ParseQuotaSize(const std::string& Text, std::string* Problem)
{
    auto fail = [&](const std::string& why) -> std::optional<std::int64_t> {
        if (Problem)
            *Problem = why;
        return std::nullopt;
    };
    const std::string text = Trimmed(Text);
    size_t end = 0;
    bool digits = false, point = false;
    // Takes digits with at most one point. For example, in "1.5 GiB" end stops at 3 and the unit
    // is "gib".
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || (text[end] == '.' && !point))) {
        digits = digits || text[end] != '.';
        point = point || text[end] == '.';
        ++end;
    }
    // A text of only a point, or with nothing numeric at the start, is refused here before the
    // unit is looked at.
    if (!digits)
        return fail("'" + Text + "' is not a size (a number, then B, kB, MB, GB, TB, KiB, MiB, GiB or TiB)");
    // Units ignore case and may follow spaces. An empty unit means bytes.
    const std::string unit = Lower(Trimmed(text.substr(end)));
    struct Unit {
        const char* Name;
        double Factor;
    };
    static const Unit units[] = {{"", 1},           {"b", 1},
                                 {"kb", 1e3},       {"mb", 1e6},
                                 {"gb", 1e9},       {"tb", 1e12},
                                 {"kib", 1024.0},   {"mib", 1048576.0},
                                 {"gib", 1073741824.0}, {"tib", 1099511627776.0}};
    const Unit* found = nullptr;
    for (const Unit& u : units)
        if (unit == u.Name)
            found = &u;
    if (!found)
        return fail("'" + Text + "' has an unknown unit (B, kB, MB, GB, TB, KiB, MiB, GiB or TiB)");
    // from_chars, not stod: the desktop's locale may want a decimal comma.
    double number = 0;
    if (std::from_chars(text.data(), text.data() + end, number).ec == std::errc::result_out_of_range)
        return fail("'" + Text + "' is too large");
    // For example, 1.5 GiB gives 1.5 * 1073741824 = 1610612736 bytes.
    const double bytes = std::round(number * found->Factor);
    // Written as !(bytes >= 1) so that NaN is refused too. "0.4 B" rounds to 0 and is refused as
    // well.
    if (!(bytes >= 1))
        return fail("'" + Text + "' is not more than 0 bytes");
    // 9.2e18 is below the largest int64, so the cast that follows cannot overflow.
    if (bytes >= 9.2e18)
        return fail("'" + Text + "' is too large");
    return static_cast<std::int64_t>(bytes);
}

std::optional<int> ParseQuotaStartDay(const std::string& Text, std::string* Problem)
{
    const std::string text = Trimmed(Text);
    if (text.empty())
        return 1;
    // Only one or two digits pass, so stoi cannot throw. For example, "07" gives 7.
    if (text.size() <= 2 && std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text.back()))) {
        const int day = std::stoi(text);
        // Capping at 28 means every month, February included, has the start day.
        if (day >= 1 && day <= 28)
            return day;
    }
    if (Problem)
        *Problem = "'" + Text + "' is not a day from 1 to 28";
    return std::nullopt;
}

std::int64_t QuotaMonthStart(std::int64_t Time, int StartDay)
{
    const std::time_t t = static_cast<std::time_t>(Time);
    std::tm local{};
    localtime_r(&t, &local);
    // For example, on the 10th with StartDay 15, the quota month began on the 15th of the month
    // before.
    if (local.tm_mday < StartDay)
        local.tm_mon -= 1; // mktime carries into the year before
    local.tm_mday = StartDay;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // A value of -1 lets mktime choose the offset for the new date, which may differ from the
    // offset of Time.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

std::vector<int> QuotaMarksReached(std::int64_t Used, std::int64_t Quota)
{
    std::vector<int> marks;
    if (Quota <= 0)
        return marks;
    for (int mark : QuotaMarks)
        // Used/Quota >= mark/100, without overflow for any int64 amounts.
        if (static_cast<__int128>(Used) * 100 >= static_cast<__int128>(Quota) * mark)
            marks.push_back(mark);
    return marks;
}
