// Fetching the content server's three documents.
#include <cstdlib>
#include <mutex>

#include "build_settings.h"
#include "content/documents.h"
#include "core/text.h"
#include "net/http.h"
#include "trust/minisign.h"

namespace ef {

namespace {
// Guards originOverride, which one thread may set while another asks for the origin.
std::mutex originMu;
std::optional<std::string> originOverride;
}  // namespace

std::optional<std::string> originWithPort(std::string_view origin, std::string_view port) {
    // Five digits at most keep the number within atoi's range; the range check below then refuses
    // 0 and 70000.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int n = std::atoi(std::string(port).c_str());
    if (n < 1 || n > 65535) return std::nullopt;
    size_t hostAt = origin.find("://");
    if (hostAt == std::string_view::npos) return std::nullopt;
    hostAt += 3;
    // The port follows the last colon after the host's start, unless that colon lies inside an IPv6 literal.
    std::string_view hostPort = origin.substr(hostAt);
    size_t colon = hostPort.rfind(':');
    size_t bracket = hostPort.rfind(']');
    std::string_view host = colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)
                                ? hostPort
                                : hostPort.substr(0, colon);
    if (host.empty()) return std::nullopt;
    // Writing the parsed number drops leading zeros: "00080" gives ":80".
    return std::string(origin.substr(0, hostAt)) + std::string(host) + ":" + std::to_string(n);
}

std::string contentOrigin() {
    if constexpr (ef::build::kTestHooks) {
        {
            std::lock_guard lk(originMu);
            // The override wins over the environment and is copied while the lock is held.
            if (originOverride) return *originOverride;
        }
        // The tests run their demo service on a free port: the same host, so the pins still apply.
        static const std::optional<std::string> moved = [] {
            // Read once, at the first call that gets here; later changes to the variable have no
            // effect. An unusable port falls back to the built-in origin.
            const char* port = std::getenv("EF_TEST_CONTENT_PORT");
            return port ? originWithPort(ef::build::kContentOrigin, port) : std::nullopt;
        }();
        if (moved) return *moved;
    }
    return std::string(ef::build::kContentOrigin);
}

void setContentOriginForTests(std::optional<std::string> origin) {
    if constexpr (ef::build::kTestHooks) {
        std::lock_guard lk(originMu);
        originOverride = std::move(origin);
    }
}

Result<Manifest> FetchRemoteManifest() {
    // Taken once, so the document and its signature come from the same origin even if the override
    // changes between the requests.
    const std::string origin = contentOrigin();
    auto doc = net::fetchBytes(net::httpClient, origin + "/manifest.json");
    if (!doc) return fail(doc.error());
    auto sig = net::fetchBytes(net::httpClient, origin + "/manifest.json.minisig");
    if (!sig)
        return fail(errorf("manifest signature missing at %s/manifest.json.minisig — the CDN must serve it: %w", origin,
                           sig.error()));
    // Nothing of the document is read before its signature has been checked.
    if (auto v = VerifyManifestBytes(*doc, *sig); !v) return fail(v.error());
    auto m = parseManifest(*doc);
    if (!m) return fail(errorf("invalid JSON in signed manifest: %w", m.error()));
    return m;
}

Result<std::vector<NewsItem>> FetchNews() {
    std::vector<NewsItem> items;
    auto r = net::getJSON(net::httpClient, contentOrigin() + "/news.json", [&](const Json& v) -> Status {
        if (v.is_null()) return {};
        if (!v.is_array()) return fail(errorf("json: cannot read %s into a list of news items", json::typeName(v)));
        for (const Json& e : v) {
            NewsItem n;
            // A null entry becomes an empty item and keeps its place in the list.
            if (!e.is_null()) {
                if (auto d = fromJson(e, n); !d) return d;
            }
            items.push_back(std::move(n));
        }
        return {};
    });
    // A bad item fails the whole feed; the items read before it are not returned.
    if (!r) return fail(r.error());
    return items;
}

Result<LauncherInfo> FetchLauncherInfo() {
    LauncherInfo info;
    auto r = net::getJSON(net::httpClient, contentOrigin() + "/launcher-info.json",
                          [&](const Json& v) -> Status { return fromJson(v, info); });
    if (!r) return fail(r.error());
    // An empty URL does not match either. Only the download fields are cleared, so the versions,
    // maintenance flag and other texts still reach the caller.
    if (!launcherInfoMatchesPlatform(info.launcherDownloadUrl)) {
        info.launcherDownloadUrl.clear();
        info.launcherSha256.clear();
        info.launcherDownloadSize = 0;
    }
    return info;
}

bool launcherInfoMatchesPlatform(std::string_view url) {
    if (url.empty()) return false;
    net::UrlParts parts;
    if (!net::parseUrl(url, parts)) return false;
    // Only the part after the last slash or backslash counts, so a marker in the host or a folder
    // name does not match. A path ending in a slash leaves an empty name.
    size_t cut = parts.path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? parts.path : parts.path.substr(cut + 1);
    return text::toLower(name).find(text::toLower(ef::build::kLauncherMarker)) != std::string::npos;
}

}  // namespace ef
