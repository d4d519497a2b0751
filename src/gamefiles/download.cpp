#include "gamefiles/download.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/file.h"
#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/paths.h"
#include "gamefiles/filecheck.h"
#include "gamefiles/progress.h"
#include "gamefiles/sha256.h"
#include "gamefiles/zip_extract.h"
#include "net/http.h"
#include "platform/platform.h"

namespace ef {

namespace {

std::atomic<int64_t> gRetryUnitMs{1000};

constexpr size_t kReadBlock = 32 * 1024;
// Received blocks are gathered and written (and hashed) in runs of this size: fewer system calls.
constexpr size_t kWriteRun = 256 * 1024;

// Gathers blocks for the file and the digest. Whatever was handed over is on disk after flush(), which
// every path out of an attempt calls, so a broken transfer leaves every received byte in the partial file.
class RunWriter {
public:
    explicit RunWriter(Sha256* digest) : digest_(digest) { buf_.reserve(kWriteRun); }
    void open(fs::File* file) { file_ = file; }
    Status add(const char* p, size_t n) {
        if (buf_.size() + n > kWriteRun) {
            if (auto r = flush(); !r) return r;
        }
        // A whole run is written from where it lies; smaller pieces are gathered first.
        if (n >= kWriteRun) return put(p, n);
        buf_.insert(buf_.end(), p, p + n);
        return {};
    }
    Status flush() {
        if (buf_.empty() || !file_) return {};
        Status r = put(buf_.data(), buf_.size());
        buf_.clear();
        return r;
    }

private:
    Status put(const char* p, size_t n) {
        if (auto r = file_->write(p, n); !r) return r;
        if (digest_) digest_->update(p, n);
        return {};
    }
    fs::File* file_ = nullptr;
    Sha256* digest_;
    std::vector<char> buf_;
};

// Feeds the first bytes of an existing file through the digest.
Status digestPrefix(const std::string& path, Sha256& digest) {
    auto f = fs::File::open(path, fs::OpenMode::Read);
    if (!f) return fail(f.error());
    std::unique_ptr<char[]> buf(new char[256 * 1024]);
    for (;;) {
        auto n = f->read(buf.get(), 256 * 1024);
        if (!n) return fail(n.error());
        if (*n == 0) return {};
        digest.update(buf.get(), *n);
    }
}

// What a partial file at the destination is a part of. A file without a matching record is never continued:
// the previous version of a client file, or a file left by anything else, is not the start of this one.
struct PartialTarget {
    std::string hash;
    int64_t size = 0;
    std::string url;  // part of the identity only when there is no hash to tell the files apart
};

bool samePartialTarget(const PartialTarget& a, const PartialTarget& b) {
    if (a.hash != b.hash || a.size != b.size) return false;
    return !a.hash.empty() || a.url == b.url;
}

std::string partialRecordPath(const std::string& dest) {
    return winpath::join({winpath::parent(dest), "." + winpath::base(dest) + ".emberfield-partial"});
}

std::optional<PartialTarget> readPartialRecord(const std::string& dest) {
    auto text = fs::readFile(partialRecordPath(dest));
    if (!text) return std::nullopt;
    auto j = json::parseWhole(*text);
    if (!j || !j->is_object()) return std::nullopt;
    PartialTarget t;
    if (!json::readString(*j, "hash", t.hash) || !json::readInt64(*j, "size", t.size) ||
        !json::readString(*j, "url", t.url))
        return std::nullopt;
    return t;
}

void dropPartialRecord(const std::string& dest) { (void)fs::remove(partialRecordPath(dest)); }

}  // namespace

// Written once the destination has been emptied and before its first byte arrives, so that the record never
// names bytes of another file. Best effort: without it, an interrupted download starts over next time.
void recordPartialDownload(const std::string& dest, const std::string& url, const std::string& hash, int64_t size) {
    Json j = Json::object();
    j["hash"] = hash;
    j["size"] = size;
    j["url"] = url;
    const std::string rec = partialRecordPath(dest);
    auto f = fs::File::open(rec, fs::OpenMode::WriteTruncate, 0666);
    if (!f || !f->write(json::dump(j)) || !f->close()) {
        (void)fs::remove(rec);
        return;
    }
    (void)platform::SetHiddenAttribute(rec);
}

void setDownloadRetryUnitForTests(std::chrono::milliseconds unit) { gRetryUnitMs.store(unit.count()); }

std::string urlLastElement(const std::string& url) {
    size_t p = url.find_last_of("/\\");
    return p == std::string::npos ? url : url.substr(p + 1);
}

bool isRetryableDownloadError(const Error& e) {
    if (e.is(ErrorKind::HashMismatch) || e.is(ErrorKind::Redirect)) return false;
    if (const Error* h = e.find(ErrorKind::Http)) return h->status >= 500 || h->status == 429;
    return true;
}

Status verifyExistingFile(const std::string& path, const std::string& hash) {
    if (hash.empty()) return {};
    auto got = calculateLocalHash(path);
    if (!got) return fail(got.error());
    if (*got == hash) return {};
    (void)fs::remove(path);
    return fail(errorf("existing file %s does not match the expected hash; re-downloading", winpath::base(path)));
}

Status downloadFileOnce(const Context& ctx, const std::shared_ptr<EventSink>& sink, const std::string& url,
                        const std::string& dest, const std::string& hash, int64_t size, AttemptInfo* info,
                        const std::shared_ptr<net::RateLimiter>& limiter) {
    if (auto r = fs::mkdirAll(winpath::parent(dest), 0755); !r) return r;
    const PartialTarget target{hash, size, url};
    int64_t existing = 0;
    if (auto sz = fs::fileSize(dest); sz && *sz > 0) existing = *sz;
    if (size > 0 && existing >= size) {
        // Already whole, or the file it replaces: the digest decides, and the record has served either way
        // unless the file could not be read.
        Status r = verifyExistingFile(dest, hash);
        if (r || !fs::entryExists(dest)) dropPartialRecord(dest);
        return r;
    }
    // Only bytes that an earlier attempt at this same file wrote are continued.
    if (existing > 0) {
        auto rec = readPartialRecord(dest);
        if (!rec || !samePartialTarget(*rec, target)) existing = 0;
    }
    const bool resuming = existing > 0;

    net::Request req;
    req.url = url;
    req.ctx = ctx;
    req.limiter = limiter;
    if (existing > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");

    fs::File out;
    Sha256 digest;
    RunWriter writer(hash.empty() ? nullptr : &digest);
    std::optional<progressEmitter> progress;
    bool rangeNotSatisfiable = false;
    int64_t count = 0;
    const std::string name = winpath::base(dest);

    auto onHead = [&](const net::ResponseHead& head) -> Status {
        switch (head.status) {
            case 200:
            case 206:
                if (head.status == 206 && resuming) {
                    // The body continues the file; Content-Range is not examined, the digest catches a misfit.
                    if (auto f = fs::File::open(dest, fs::OpenMode::Append, 0666); f) out = std::move(*f);
                    else return fail(f.error());
                    if (info) info->resumed = true;
                    break;
                }
                // The server sends the whole file (a 206 without a range asked for is taken the same way).
                if (auto f = fs::File::open(dest, fs::OpenMode::WriteTruncate, 0666); f) out = std::move(*f);
                else return fail(f.error());
                existing = 0;
                recordPartialDownload(dest, url, hash, size);
                break;
            case 416:
                rangeNotSatisfiable = true;
                return fail(Error("range not satisfiable"));
            default:
                return fail(httpError(head.status, url));
        }
        if (!hash.empty() && existing > 0) {
            if (auto r = digestPrefix(dest, digest); !r) return r;
        }
        int64_t total = head.contentLength > 0 ? existing + head.contentLength : size;
        writer.open(&out);
        progress.emplace(sink, "download-progress", name, total);
        progress->emit(existing, true);
        return {};
    };
    auto onBody = [&](const char* data, size_t n) -> Status {
        // The transport hands over what has arrived, often much more than a block. It is taken in blocks of
        // at most 32 KiB, each preceded by a look at the operation, and written and digested in place, in
        // runs of several blocks.
        while (n > 0) {
            size_t run = 0;
            bool ended = false;
            while (run < n && run < kWriteRun) {
                if (ctx.cancelled()) {
                    ended = true;
                    break;
                }
                run += std::min(n - run, kReadBlock);
            }
            if (run > 0) {
                if (auto r = writer.add(data, run); !r) return r;
                count += static_cast<int64_t>(run);
                progress->emit(existing + count, false);
            }
            if (ended) return fail(operationEndError(ctx));
            data += run;
            n -= run;
        }
        return {};
    };

    // The transport reads the network on a task of its own, so the writing and the digest here run
    // alongside the transfer.
    Status sent = net::send(net::downloadClient, req, onHead, onBody);
    Status flushed = writer.flush();
    if (sent && !flushed) sent = flushed;
    if (!sent) {
        if (rangeNotSatisfiable) {
            Status r = verifyExistingFile(dest, hash);
            if (r || !fs::entryExists(dest)) dropPartialRecord(dest);
            return r;
        }
        if (ctx.cancelled()) return fail(operationEndError(ctx));
        return sent;
    }
    if (!progress) return fail(Error("no response"));  // not reached: send() always delivers a head first
    progress->emit(existing + count, true);
    if (!hash.empty()) {
        std::string got = digest.hexDigest();
        if (got != hash) {
            (void)out.close();
            (void)fs::remove(dest);
            dropPartialRecord(dest);
            return fail(hashMismatchError(name, hash, got));
        }
    }
    dropPartialRecord(dest);
    return {};
}

Status downloadFile(const Context& ctx, const std::shared_ptr<EventSink>& sink, const std::string& url,
                    const std::string& dest, const std::string& rawHash, int64_t size,
                    const std::shared_ptr<net::RateLimiter>& limiter) {
    const std::string hash = normaliseHash(rawHash);
    int attempts = kDownloadAttempts;
    bool wholeRetryUsed = false;
    Error last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) {
            auto wait = std::chrono::milliseconds((attempt - 1) * gRetryUnitMs.load());
            if (ctx.waitFor(wait)) return fail(operationEndError(ctx));
        }
        AttemptInfo info;
        Status r = downloadFileOnce(ctx, sink, url, dest, hash, size, &info, limiter);
        if (r) return {};
        if (ctx.cancelled()) return fail(operationEndError(ctx));
        last = r.error();
        if (last.is(ErrorKind::HashMismatch) && info.resumed && !wholeRetryUsed) {
            // The bytes on disk were not the start of this file (an older, smaller version of it):
            // the file is deleted, and one more attempt fetches it whole.
            wholeRetryUsed = true;
            if (attempt == attempts) ++attempts;
            continue;
        }
        if (!isRetryableDownloadError(last)) return fail(last);
    }
    return fail(errorf("download of %s failed after %d attempts: %w", urlLastElement(url), attempts, last));
}

}  // namespace ef
