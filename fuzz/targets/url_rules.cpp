// URL checks (addon links, launcher file names) and the redirect policy. The policy judges hosts and schemes from its own reading of the
// URL; the transport connects to the host that curl reads. The two must agree, and no followed redirect
// may leave the first host (outside the GitHub family) or drop from https.
#include <curl/curl.h>

#include <vector>

#include "addons/addons.h"
#include "content/documents.h"
#include "core/text.h"
#include "fuzz_target.h"
#include "net/http.h"
#include "net/transport_internal.h"

namespace ef::fuzz::url_rules {

namespace {

struct CurlView {
    bool ok = false;
    std::string scheme, host;
};

CurlView curlView(const std::string& url) {
    CurlView v;
    CURLU* h = curl_url();
    if (!h) return v;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* s = nullptr;
        char* host = nullptr;
        if (curl_url_get(h, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            v.ok = true;
            v.scheme = text::toLower(s);
            v.host = text::toLower(host);
            if (v.host.size() >= 2 && v.host.front() == '[') v.host = v.host.substr(1, v.host.find(']') - 1);
        }
        curl_free(s);
        curl_free(host);
    }
    curl_url_cleanup(h);
    return v;
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string_view rest = asText(data, size);
    for (;;) {
        size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos || lines.size() == 8) break;
        rest.remove_prefix(nl + 1);
    }

    for (const std::string& u : lines) {
        net::UrlParts parts;
        bool parsed = net::parseUrl(u, parts);
        CurlView cv = curlView(u);
        if (parsed && cv.ok) {
            expect(parts.scheme == cv.scheme, "scheme read differently from curl: " + u);
            expect(parts.hostname == cv.host, "host read as '" + parts.hostname + "' where curl connects to '" + cv.host + "': " + u);
        }
        // Addon links: plain http only to this machine, and a repository link only on the GitHub web host.
        if (addons::isLocalHost(u) && cv.ok)
            expect(cv.host == "localhost" || cv.host == "127.0.0.1" || cv.host == "::1", "taken for local: " + u);
        if (addons::isGitHubRepoURL(u, "github.com") && cv.ok)
            expect(cv.host == "github.com", "taken for a repository link: " + u);
        (void)launcherInfoMatchesPlatform(u);
        (void)net::resolveLocation("https://localhost:47801/dir/file", u);
    }

    const std::string& first = lines[0];
    auto policy = net::redirectPolicy(first);
    CurlView firstView = curlView(first);
    std::vector<std::string> via{first};
    for (size_t i = 1; i < lines.size(); ++i) {
        // The transport hands the policy the absolute URL that the Location header resolves to.
        auto next = net::resolveLocation(via.back(), lines[i]);
        if (!next) break;
        auto r = policy(*next, via);
        if (!r) break;
        CurlView to = curlView(*next);
        expect(via.size() <= 5, "a sixth redirect was followed");
        if (firstView.ok && to.ok) {
            if (firstView.scheme == "https") expect(to.scheme == "https", "https redirect downgraded to " + *next);
            if (!net::isGithubHost(firstView.host))
                expect(to.host == firstView.host, "redirect followed from host " + firstView.host + " to " + to.host);
            else
                expect(net::isGithubHost(to.host), "redirect left the GitHub family for " + to.host);
        }
        via.push_back(*next);
    }
    return 0;
}

}  // namespace ef::fuzz::url_rules
