/*
 * Converts between RFC 3339 text and a count of seconds and nanoseconds since 1970 in UTC. Reading
 * checks the fixed layout first, then the ranges, and subtracts the zone offset, so the offset
 * itself is not kept. Writing reverses the calendar step and always ends in "Z".
 */
#include "core/timefmt.h"

#include <chrono>
#include <cstdio>

namespace ef {

namespace {
using namespace std::chrono;

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
    return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

// Accepts exactly `n` digits, with no sign or space, and fails when the text is too short. `out`
// may hold a partial number after a failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
}  // namespace

Time Time::zero() { return Time{daysFromCivil(1, 1, 1) * 86400, 0}; }

Result<Time> parseRFC3339(std::string_view s) {
    auto bad = [&]() { return fail(errorf("parsing time %q as RFC 3339: invalid format", s)); };
    int y, mo, d, h, mi, se;
    // The size test stands before the first direct index, which keeps the later ones in bounds. 20
    // is the shortest form: 19 characters of date and time plus "Z".
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return bad();
    size_t i = 19;
    int64_t nsec = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. Digits after the
        // ninth are read but dropped, without rounding.
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (i - start < 9) {
                nsec += (s[i] - '0') * scale;
                scale /= 10;
            }
            ++i;
        }
        if (i == start) return bad();
    }
    int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return bad();
        // East of UTC is positive and is subtracted below: 12:00:00+02:00 has the offset 7200 and
        // becomes 10:00:00 UTC.
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return bad();
    }
    if (i != s.size()) return bad();
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // ok() knows the month lengths and leap years, so 30 February is refused here. A leap second
    // written as 60 is refused as well.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59)
        return fail(errorf("parsing time %q: value out of range", s));
    int64_t sec = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
    return Time{sec, static_cast<int32_t>(nsec)};
}

std::string formatRFC3339(const Time& t) {
    int64_t days = t.sec / 86400;
    int64_t rem = t.sec % 86400;
    // Division rounds towards zero, so moments before 1970 leave a negative remainder. For -1 the
    // day goes from 0 to -1 and the remainder to 86399, which is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    year_month_day ymd{sys_days(std::chrono::days(days))};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    std::string out = buf;
    // 500,000,000 prints as ".500000000" and is cut to ".5". As the value is not zero, the cutting
    // stops at a digit before it reaches the point.
    if (t.nsec != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    out += 'Z';
    return out;
}

Time nowUTC() {
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return Time{ns / 1000000000, static_cast<int32_t>(ns % 1000000000)};
}

}  // namespace ef
