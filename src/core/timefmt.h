// RFC 3339 times: read with any offset, written in UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ef {

struct Time {
    int64_t sec = 0;   // seconds since 1970-01-01T00:00:00Z (negative before)
    int32_t nsec = 0;  // 0..999999999
    // The zero time is 0001-01-01T00:00:00Z, as a document without a time reads.
    static Time zero();
    bool operator==(const Time&) const = default;
};

Result<Time> parseRFC3339(std::string_view text);
// UTC, "Z", up to nine fraction digits with trailing zeros dropped.
std::string formatRFC3339(const Time& t);
Time nowUTC();

}  // namespace ef
