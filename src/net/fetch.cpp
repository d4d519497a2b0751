// The two document fetches: status 200 only, a JSON value or the whole body.
#include "net/http.h"

namespace ef::net {

namespace {

// The largest document either operation reads. An announced length is checked against it but never used to
// size a buffer: a server can announce anything.
constexpr size_t kMaxDocumentBytes = 32 * 1024 * 1024;

Error tooLarge(const std::string& url) {
    return errorf("document at %s is larger than the limit of %d bytes", url, static_cast<long long>(kMaxDocumentBytes));
}

// Finds where the first JSON value of a growing text ends, without parsing it, so that reading can stop
// once it is complete. A number or literal at the top level ends at the first character that cannot
// belong to it (or at the end of the body).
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
            if (scalar_) {
                bool partOfIt = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                c == '+' || c == '-' || c == '.';
                if (!partOfIt) done_ = true;
                continue;
            }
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

// Status 200 only, decided when the headers arrive: a refused answer's body is never waited for.
Status acceptHead(const ResponseHead& h, const std::string& url) {
    if (h.status != 200) return fail(httpError(h.status, url));
    if (h.contentLength > static_cast<int64_t>(kMaxDocumentBytes)) return fail(tooLarge(url));
    return {};
}

}  // namespace

Status getJSON(const ClientSettings& client, const std::string& url,
               const std::function<Status(const Json&)>& decode) {
    std::string body;
    ValueEnd end;
    bool complete = false;
    int64_t announced = -1;
    Request req;
    req.url = url;
    auto r = send(
        client, req,
        [&](const ResponseHead& h) {
            announced = h.contentLength;
            return acceptHead(h, url);
        },
        [&](const char* data, size_t n) -> Status {
            if (complete) return {};
            if (body.size() + n > kMaxDocumentBytes) return fail(tooLarge(url));
            std::string_view chunk(data, n);
            body.append(chunk);
            if (end.feed(chunk)) {
                complete = true;
                // The whole announced body is in: the exchange ends by itself and the connection stays
                // fit for reuse.
                if (announced >= 0 && body.size() >= static_cast<size_t>(announced)) return {};
                // Otherwise what follows the value is not read, and the connection, not read to its end,
                // is closed.
                return fail(Error("the first JSON value is complete"));
            }
            return {};
        });
    if (!r && !complete) return r;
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
    std::string body;
    Request req;
    req.url = url;
    auto r = send(
        client, req, [&](const ResponseHead& h) { return acceptHead(h, url); },
        [&](const char* data, size_t n) -> Status {
            if (body.size() + n > kMaxDocumentBytes) return fail(tooLarge(url));
            body.append(data, n);
            return {};
        });
    if (!r) return fail(r.error());
    return body;
}

}  // namespace ef::net
