// Links typed by the user: local plain-http servers, repository pages and direct archive links.
#include <curl/curl.h>

#include <memory>

#include "addons/addons.h"
#include "core/text.h"

namespace ef::addons {

namespace {
// Filled only by parseUrl below. A part that libcurl can't give is an empty string, so a link
// without a port and one whose port can't be read look alike here.
struct UrlParts {
    std::string scheme;    // lower case
    std::string host;      // as written, brackets of an IPv6 literal kept
    std::string port;      // as written, "" when none
    std::string path;      // percent-escapes decoded
};

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies one part out of the handle. libcurl allocates the text it returns, so it is copied into a
// std::string and then released with curl_free. A failed get, such as asking for a port the link
// doesn't have, becomes "".
std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, flags) != CURLUE_OK || !v) return "";
    std::string s = v;
    curl_free(v);
    return s;
}

// A scheme is letters, digits, "+", "-" and "." after a first letter, ended by ":".
bool hasScheme(const std::string& link) {
    // The first ":" decides. "example.com/a" has none and fails, and "a/b:c" fails at the "/".
    // "localhost:8080/x" passes, because "localhost" fits the rule for a scheme, so such a link is
    // not reported as lacking one.
    auto colon = link.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = link[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
    }
    return true;
}

// Parses a link. `noScheme` is set when the text names no scheme at all.
Result<UrlParts> parseUrl(const std::string& link, bool* noScheme = nullptr) {
    // Set before any return, so the caller can read it when parsing fails.
    if (noScheme) *noScheme = !hasScheme(link);
    if (!hasScheme(link)) return fail(Error("missing scheme"));
    CurlUrl u(curl_url(), curl_url_cleanup);
    // The flag lets libcurl accept schemes it can't transfer, so that installAddonFromURL can turn
    // them down with its own message instead of a parse error.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(errorf("parse %q: %s", link, curl_url_strerror(rc)));
    UrlParts p;
    p.scheme = text::toLower(part(u.get(), CURLUPART_SCHEME));
    p.host = part(u.get(), CURLUPART_HOST);
    p.port = part(u.get(), CURLUPART_PORT);
    // Decoded here, before pathParts splits it, so "%2F" separates parts just as "/" does.
    p.path = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
    return p;
}

// Without the brackets "[::1]" becomes "::1", the form that isLocalHost compares with.
std::string hostName(const UrlParts& p) {
    std::string h = p.host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return text::toLower(h);
}

// The path without leading and trailing "/", split at "/".
std::vector<std::string> pathParts(const std::string& path) {
    // "/o/r/" gives {"o", "r"}. Slashes inside are not merged: "/o//r" gives {"o", "", "r"}. An
    // empty path or "/" gives one empty part, not an empty list.
    size_t a = 0, b = path.size();
    while (a < b && path[a] == '/') ++a;
    while (b > a && path[b - 1] == '/') --b;
    std::vector<std::string> parts;
    std::string_view rest(path.data() + a, b - a);
    size_t start = 0;
    // Runs one step past the end so that the last part, which no "/" follows, is added too.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/') {
            parts.emplace_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The shape of a repository page, owner and name. A longer path such as "/o/r/archive/x.zip"
// doesn't fit and stays a direct link.
bool twoNonEmpty(const std::vector<std::string>& parts) {
    return parts.size() == 2 && !parts[0].empty() && !parts[1].empty();
}
}  // namespace

// Compares the host's text and resolves no name, so "localhost.example.com" is not local. Port and
// scheme play no part, and a link that can't be parsed is not local.
bool isLocalHost(const std::string& url) {
    auto p = parseUrl(url);
    if (!p) return false;
    std::string h = hostName(*p);
    return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool isGitHubRepoURL(const std::string& url, const std::string& webHost) {
    auto p = parseUrl(url);
    if (!p) return false;
    // The port counts when the link names one: "github.com:443" doesn't match "github.com", while
    // a web host set as "localhost:8080" matches only links with that port.
    std::string hostAsWritten = p->port.empty() ? p->host : p->host + ":" + p->port;
    if (text::toLower(hostAsWritten) != text::toLower(webHost)) return false;
    return twoNonEmpty(pathParts(p->path));
}

// A failed request, an answer of the wrong shape and a release without a zip all give nothing,
// which resolveGitHubArchive takes as the cue to use the branch archive.
std::optional<std::string> latestReleaseZip(const JsonGetter& get, const std::string& apiBase, const std::string& owner,
                                            const std::string& repo) {
    Json release;
    if (!get(apiBase + "/repos/" + owner + "/" + repo + "/releases/latest", release)) return std::nullopt;
    // The answer is decoded whole first: an asset of the wrong shape makes the lookup fail (not found).
    const Json* assets = json::field(release, "assets");
    if (!json::expectObject(release, "githubRelease")) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> found;
    if (assets && !assets->is_null()) {
        if (!assets->is_array()) return std::nullopt;
        for (const Json& a : *assets) {
            std::string name, dl;
            if (!json::expectObject(a, "githubReleaseAsset") || !json::readString(a, "name", name) ||
                !json::readString(a, "browser_download_url", dl))
                return std::nullopt;
            found.emplace_back(std::move(name), std::move(dl));
        }
    }
    for (const auto& [name, dl] : found) {
        // The extension starts at the last dot, and a slash after that dot means there is none:
        // "v1.0/notes" is passed over, "Pack.ZIP" is taken. An asset with an empty link is skipped
        // and the search goes on.
        auto dot = name.rfind('.');
        if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) continue;
        if (text::toLower(name.substr(dot)) == ".zip" && !dl.empty()) return dl;
    }
    return std::nullopt;
}

Result<std::string> resolveGitHubArchive(const JsonGetter& get, const std::string& url, const std::string& apiBase,
                                         const std::string& webHost) {
    auto p = parseUrl(url);
    // A link that doesn't parse leaves the list empty, so it ends in the same error as a path of
    // the wrong shape.
    std::vector<std::string> parts = p ? pathParts(p->path) : std::vector<std::string>{};
    if (!twoNonEmpty(parts)) return fail(errorf("not a GitHub repository URL: %s", url));
    const std::string& owner = parts[0];
    const std::string& repo = parts[1];
    Json meta;
    // The repository is asked for before its release, since latestReleaseZip can't tell a missing
    // repository from one without releases. Only a 404 is reported as not found.
    if (auto r = get(apiBase + "/repos/" + owner + "/" + repo, meta); !r) {
        const Error* http = r.error().find(ErrorKind::Http);
        if (http && http->status == 404) return fail(errorf("repository %s/%s was not found on GitHub", owner, repo));
        return fail(errorf("GitHub lookup failed for %s/%s: %v", owner, repo, r.error()));
    }
    std::string branch;
    auto r = json::expectObject(meta, "githubRepoMeta");
    if (r) r = json::readString(meta, "default_branch", branch);
    if (!r)
        return fail(errorf("GitHub lookup failed for %s/%s: %v", owner, repo,
                           errorf("invalid JSON from %s: %w", apiBase + "/repos/" + owner + "/" + repo, r.error())));
    if (branch.empty()) return fail(errorf("repository %s/%s is empty (no commits)", owner, repo));
    if (auto zip = latestReleaseZip(get, apiBase, owner, repo)) return *zip;
    return "https://" + webHost + "/" + owner + "/" + repo + "/archive/refs/heads/" + branch + ".zip";
}

Status installAddonFromURL(const InstallSteps& steps, const JsonGetter& get, const std::string& link,
                           const std::string& addonFolder, const std::string& apiBase, const std::string& webHost) {
    bool noScheme = false;
    auto p = parseUrl(link, &noScheme);
    if (!p) {
        if (noScheme) return fail(Error("addon URL must start with http:// or https://"));
        return fail(errorf("bad addon URL: %w", p.error()));
    }
    if (p->scheme != "http" && p->scheme != "https") return fail(Error("addon URL must start with http:// or https://"));
    // Must come before the repository lookup, because isGitHubRepoURL doesn't look at the scheme.
    if (p->scheme == "http" && !isLocalHost(link))
        return fail(Error("plain http is only allowed for local servers (localhost)"));
    // A direct link is downloaded as typed; only a repository page is replaced. A failed lookup
    // returns before installAddon, so neither a temporary folder nor the addon folder has been
    // touched.
    std::string download = link;
    if (isGitHubRepoURL(link, webHost)) {
        auto r = resolveGitHubArchive(get, link, apiBase, webHost);
        if (!r) return fail(r.error());
        download = *r;
    }
    return installAddon(steps, download, "", 0, addonFolder);
}

}  // namespace ef::addons
