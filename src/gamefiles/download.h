// The resumable, verified, retried downloader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/shell_context.h"
#include "net/ratelimit.h"

namespace ef {

inline constexpr int kDownloadAttempts = 3;

// Whether another attempt may help: not after a wrong digest, a refused redirect or a 4xx other than 429.
bool isRetryableDownloadError(const Error& e);

// For a destination that already holds the whole file: accepts it when `hash` (normalised) is empty or
// matches, else deletes it and fails with a retryable error.
Status verifyExistingFile(const std::string& path, const std::string& hash);

struct AttemptInfo {
    bool resumed = false;  // the body was appended to bytes already on disk
};

// One attempt. `hash` is already normalised.
Status downloadFileOnce(const Context& ctx, const std::shared_ptr<EventSink>& sink, const std::string& url,
                        const std::string& dest, const std::string& hash, int64_t size, AttemptInfo* info = nullptr,
                        const std::shared_ptr<net::RateLimiter>& limiter = nullptr);

// Up to three attempts with waits of 1 s and 2 s that a cancel cuts short. A partial file at the destination
// is continued with a range request only when an earlier attempt at the same file left it (see
// recordPartialDownload); any other file there is replaced from byte 0. A resumed attempt whose result fails the
// digest is followed by one attempt from byte 0. `limiter`, when given, holds the body back to its
// rate (shared with whatever else draws from it).
Status downloadFile(const Context& ctx, const std::shared_ptr<EventSink>& sink, const std::string& url,
                    const std::string& dest, const std::string& hash, int64_t size,
                    const std::shared_ptr<net::RateLimiter>& limiter = nullptr);

// Records, in a hidden file beside `dest`, which file the bytes at `dest` are the start of: the expected hash
// (normalised), the size, and the URL, which tells files apart only where there is no hash. A partial file is
// continued only when its record matches the call; the record goes once the file is complete or deleted.
// An attempt records its target as soon as it starts writing from byte 0.
void recordPartialDownload(const std::string& dest, const std::string& url, const std::string& hash, int64_t size);

// The text after the URL's last slash or backslash, a query included.
std::string urlLastElement(const std::string& url);

// Tests shorten the waits between attempts; the default is one second per step.
void setDownloadRetryUnitForTests(std::chrono::milliseconds unit);

}  // namespace ef
