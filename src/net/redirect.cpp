// Redirect policy and URL pieces.
#include <curl/curl.h>

#include "core/text.h"
#include "net/http.h"
#include "net/transport_internal.h"

namespace ef::net {

bool parseUrl(std::string_view url, UrlParts& out) {
    CURLU* h = curl_url();
    if (!h) return false;
    std::string text(url);
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* scheme = nullptr;
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_HOST, &host, 0);
    if (rc == CURLUE_OK) {
        out.scheme = text::toLower(scheme);
        // The host that curl connects to (percent-escapes decoded), so that the checks made on it can
        // never judge another host than the one the request goes to.
        std::string name = host;
        // An IPv6 host comes back from curl in brackets: "[::1]" becomes "::1".
        if (!name.empty() && name.front() == '[') {
            size_t close = name.find(']');
            name = close == std::string::npos ? name.substr(1) : name.substr(1, close - 1);
        }
        out.hostname = text::toLower(name);
    }
    // Reached on success and failure alike; curl_free accepts the pointers that are still null.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(h);
    if (rc != CURLUE_OK) return false;

    // The authority as written: after "scheme://", up to the path, query or fragment, as curl reads it
    // (a backslash does not end it); userinfo dropped.
    size_t start = text.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string authority = text.substr(start, end - start);
    // Cuts at the last "@", so an earlier one counts as part of the userinfo.
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    out.authority = authority;

    std::string rest = text.substr(end);
    size_t q = rest.find_first_of("?#");
    out.path = rest.substr(0, q);
    return true;
}

RedirectPolicy redirectPolicy(const std::string& firstUrl) {
    UrlParts first;
    parseUrl(firstUrl, first);
    const bool inFamily = isGithubHost(first.hostname);
    // Captures copies, so the policy can outlive the arguments. Whether the first host is in the
    // family is settled once, while each target is checked when its redirect comes up.
    return [firstUrl, first, inFamily](const std::string& next, const std::vector<std::string>& via) -> Status {
        constexpr int kCap = 5;
        // With the first URL counted in `via`, five redirects pass and the sixth is refused.
        if (via.size() > static_cast<size_t>(kCap))
            return fail(redirectError(ef::sprintf("too many redirects following %s (cap %d)", firstUrl, kCap)));
        UrlParts to;
        parseUrl(next, to);
        if (inFamily) {
            if (!isGithubHost(to.hostname))
                return fail(redirectError(ef::sprintf("redirect from %s to %s refused: outside the GitHub host family",
                                                      first.authority, to.authority)));
        } else if (to.hostname != first.hostname) {
            // Host names are compared without their ports.
            return fail(redirectError(ef::sprintf(
                "redirect from %s to %s refused: cross-host redirects are not followed", first.authority, to.authority)));
        }
        // Measured against the first URL, not the previous hop. An exchange that began on http may
        // move to https.
        if (first.scheme == "https" && to.scheme != "https")
            return fail(redirectError(
                ef::sprintf("redirect from %s to http %s refused: scheme downgrade", first.authority, to.authority)));
        return {};
    };
}

Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
    CURLU* h = curl_url();
    if (!h) return fail(Error("out of memory"));
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* out = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_URL, &out, 0);
    // Copied before curl_free releases the buffer; `out` is still null if a step failed.
    std::string result = out ? out : "";
    curl_free(out);
    curl_url_cleanup(h);
    if (rc != CURLUE_OK)
        return fail(ef::errorf("failed to parse Location header %q: %s", location, curl_url_strerror(rc)));
    return result;
}

}  // namespace ef::net
