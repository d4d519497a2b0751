// The two document fetches: status 200 only, a JSON value or the whole body.
#include "net/http.h"

namespace ef::net {

namespace {

constexpr size_t kMaxDiscard = 64 * 1024;  // what is read past a finished value, or of a refused answer

// Finds where the first JSON value of a growing text ends, without parsing it, so that reading can stop
// once it is complete. Scalars at the top level end only at the end of the body.
class ValueEnd {
public:
    // Feeds more text; true once the value is complete.
    bool feed(std::string_view s) {
        for (char c : s) {
            if (done_) return true;
            if (inString_) {
                if (escape_) escape_ = false;
                else if (c == '\\') escape_ = true;
                else if (c == '"') {
                    inString_ = false;
                    if (depth_ == 0) done_ = true;
                }
                continue;
            }
            if (!started_) {
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
                started_ = true;
                if (c == '{' || c == '[') depth_ = 1;
                else if (c == '"') inString_ = true;
                else scalar_ = true;
                continue;
            }
            if (scalar_) continue;
            if (c == '"') inString_ = true;
            else if (c == '{' || c == '[') ++depth_;
            else if (c == '}' || c == ']') {
                if (--depth_ == 0) done_ = true;
            }
        }
        return done_;
    }

private:
    bool started_ = false, inString_ = false, escape_ = false, scalar_ = false, done_ = false;
    int depth_ = 0;
};


}  // namespace

Status getJSON(const ClientSettings& client, const std::string& url,
               const std::function<Status(const Json&)>& decode) {
    int status = 0;
    std::string body;
    size_t extra = 0;
    ValueEnd end;
    bool complete = false;
    bool stopped = false;
    Request req;
    req.url = url;
    auto r = send(
        client, req,
        [&](const ResponseHead& h) -> Status {
            status = h.status;
            return {};
        },
        [&](const char* data, size_t n) -> Status {
            if (status != 200 || complete) {
                // Read a little more so the connection can be reused; give up on long tails.
                extra += n;
                if (extra > kMaxDiscard) {
                    stopped = true;
                    return fail(Error("stop reading"));
                }
                return {};
            }
            std::string_view chunk(data, n);
            body.append(chunk);
            if (end.feed(chunk)) complete = true;
            return {};
        });
    if (!r && !stopped) return r;
    if (status != 200) return fail(httpError(status, url));
    auto v = json::parseFirst(body);
    if (!v) return fail(errorf("invalid JSON from %s: %w", url, v.error()));
    if (decode) {
        if (auto d = decode(*v); !d) return fail(errorf("invalid JSON from %s: %w", url, d.error()));
    }
    return {};
}

Status getJSON(const ClientSettings& client, const std::string& url, Json& out) {
    return getJSON(client, url, [&](const Json& v) -> Status {
        out = v;
        return {};
    });
}

Result<std::string> fetchBytes(const ClientSettings& client, const std::string& url) {
    int status = 0;
    std::string body;
    size_t discarded = 0;
    bool gaveUp = false;
    Request req;
    req.url = url;
    auto r = send(
        client, req,
        [&](const ResponseHead& h) -> Status {
            status = h.status;
            if (status == 200 && h.contentLength > 0) body.reserve(static_cast<size_t>(h.contentLength));
            return {};
        },
        [&](const char* data, size_t n) -> Status {
            if (status != 200) {
                discarded += n;
                if (discarded > kMaxDiscard) {
                    gaveUp = true;
                    return fail(Error("stop reading"));
                }
                return {};
            }
            body.append(data, n);
            return {};
        });
    if (!r && !gaveUp) return fail(r.error());
    if (status != 200) return fail(httpError(status, url));
    return body;
}

}  // namespace ef::net
