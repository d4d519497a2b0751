// The demo service: one HTTPS server on localhost that serves a published folder as the content server
// (with Range requests) and stands in for the registration API. A demo and test fixture, not part of the
// launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ef::demo {

struct ServeOptions {
    std::string site;         // the published folder
    std::string certFile;     // PEM certificate of localhost
    std::string keyFile;      // its private key
    std::string accountsFile;
    std::string host = "127.0.0.1";
    int port = 47801;         // 0 picks a free port
    // Origins allowed by CORS besides http(s)://localhost:*, 127.0.0.1:* and [::1]:* (development servers).
    std::vector<std::string> allowOrigins;
    bool quiet = false;
};

// One byte range of a file of `size` bytes, from a Range header.
struct ByteRange {
    int64_t first = 0;
    int64_t last = 0;  // inclusive
};
enum class RangeAnswer { Full, Partial, Unsatisfiable };
// Reads a Range header against a file size: Full when there is none or it is ignored (several ranges, a
// unit other than bytes, a malformed value), Partial with the clipped range, or Unsatisfiable.
RangeAnswer parseRange(const std::string& header, int64_t size, ByteRange& out);

// Whether a CORS request from `origin` may read the registration API's answers.
bool originAllowed(const std::string& origin, const std::vector<std::string>& allowed);

// Runs until SIGINT or SIGTERM (blocked in the caller's threads). Prints one line "listening on URL" first.
Status serve(const ServeOptions& opts);

}  // namespace ef::demo
