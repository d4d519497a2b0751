// The one HTTP transport of the process: pooled connections, pinned TLS, our own redirect policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_rules.h"
#include "net/ratelimit.h"

namespace ef::net {

struct ClientSettings {
    std::chrono::milliseconds timeout;  // the whole exchange: connecting, redirects, headers and body
};
extern const ClientSettings httpClient;      // 10 s: documents and API answers
extern const ClientSettings downloadClient;  // 30 min: one download attempt

// Process-wide transport configuration, applied once before the first request. main uses
// defaultTransportConfig(), built from the build settings; tests configure their own CA and pins.
struct TransportConfig {
    std::string extraCaPem;                                // extra trust anchor(s), PEM; "" = system store only
    std::map<std::string, std::vector<std::string>> pins;  // host -> pin texts (spkiPins)
    std::vector<std::string> githubHosts;                  // githubHostFamily, lower case
    // Fixed name resolutions in curl's "HOST:PORT:ADDRESS" form; empty outside tests.
    std::vector<std::string> resolve;
};
TransportConfig defaultTransportConfig();
// Replaces the configuration and drops every pooled connection. Requests already running finish
// with the configuration they started with.
void configureTransport(TransportConfig cfg);
// Closes the pooled connections (the configuration stays); the next request connects afresh.
void closeIdleConnections();

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Range", "bytes=100-"}
    Context ctx = Context::background();                        // cancelling it aborts the request in flight
    // Received body bytes are drawn from this bucket, which other requests may share; none = full speed.
    std::shared_ptr<RateLimiter> limiter;
};

struct ResponseHead {
    int status = 0;
    int64_t contentLength = -1;  // announced length, -1 when none (or when the body is decoded)
    std::string finalUrl;        // after followed redirects
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string header(std::string_view lowerName) const;      // "" when absent
};

// Sends one request through the pinned transport, following redirects one hop at a time through
// redirectPolicy(first URL). onHead runs once with the final response's head; onBody runs for each
// chunk of the body (after decompression). An error returned by either callback stops the transfer and
// send() returns that error unchanged. Transport errors (connect, TLS or pin failure with the pin
// message in the text, a refused redirect with its redirectError in the chain, time limits, and
// cancellation as kind Cancelled) come back as errors. A body cut short by the peer is an error.
Status send(const ClientSettings& client, const Request& req,
            const std::function<Status(const ResponseHead&)>& onHead,
            const std::function<Status(const char* data, size_t n)>& onBody);

// Both document fetches below accept status 200 only, and decide that when the headers arrive (a refused
// answer's body is not waited for); a document larger than 32 MiB, announced or read, fails with
// "document at %s is larger than the limit of %d bytes".
//
// GET; decodes the first JSON value of the body ("invalid JSON from %s: %w"); what follows it is not read.
Status getJSON(const ClientSettings& client, const std::string& url, Json& out);
// As above, then runs `decode` on the value; its failure is reported as invalid JSON as well.
Status getJSON(const ClientSettings& client, const std::string& url,
               const std::function<Status(const Json&)>& decode);
// GET; the whole body.
Result<std::string> fetchBytes(const ClientSettings& client, const std::string& url);

// The redirect policy bound to the first URL of an exchange: asked before each redirect with the
// URL about to be requested and the URLs already requested (oldest first). Nothing = follow.
using RedirectPolicy = std::function<Status(const std::string& next, const std::vector<std::string>& via)>;
RedirectPolicy redirectPolicy(const std::string& firstUrl);
// The GitHub host family of the current configuration.
bool isGithubHost(std::string_view lowerHost);

// URL pieces as written: "host:port" of an absolute URL (userinfo removed), its scheme in lower case,
// and the bare host name (port and IPv6 brackets removed, lower case). Empty when the text is no URL.
struct UrlParts {
    std::string scheme;
    std::string authority;  // host[:port] as written
    std::string hostname;   // lower case, no port, no brackets
    std::string path;       // without query and fragment
};
bool parseUrl(std::string_view url, UrlParts& out);

}  // namespace ef::net
