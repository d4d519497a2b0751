// The redirect policy and the transport's host checks judge the host that curl connects to, however the
// URL is written: a backslash before "@" is userinfo to curl, and percent-escapes in a host are decoded.
#include <gtest/gtest.h>

#include "net/http.h"

using namespace ef;

namespace {

TEST(UrlReading, HostIsTheOneTheConnectionGoesTo) {
    struct Case {
        const char* url;
        const char* hostname;
        const char* authority;
    } cases[] = {
        {"https://evil.example\\@localhost/x", "localhost", "localhost"},
        {"https://github.com\\@evil.example/", "evil.example", "evil.example"},
        {"https://loc%61lhost:47801/", "localhost", "loc%61lhost:47801"},
        {"https://user:pw@Content.Example:8443/a", "content.example", "Content.Example:8443"},
        {"http://[::1]:8080/x", "::1", "[::1]:8080"},
    };
    for (const auto& c : cases) {
        net::UrlParts p;
        ASSERT_TRUE(net::parseUrl(c.url, p)) << c.url;
        EXPECT_EQ(p.hostname, c.hostname) << c.url;
        EXPECT_EQ(p.authority, c.authority) << c.url;
    }
}

TEST(UrlReading, RedirectToAnotherHostWrittenBehindABackslashIsRefused) {
    struct Case {
        const char* first;
        const char* next;
        const char* refusal;  // "" = followed
    } cases[] = {
        {"http://localhost:8080/addon.zip", "http://localhost:8080\\@evil.example/a.zip", "cross-host"},
        {"https://evil.example/x", "https://evil.example\\@localhost/x", "cross-host"},
        {"https://github.com/o/r", "https://github.com\\@evil.example/o/r.zip", "outside the GitHub host family"},
        {"https://localhost:47801/a", "https://LOCALHOST:47801/b", ""},
    };
    net::TransportConfig cfg;
    cfg.githubHosts = {"github.com", "codeload.github.com"};
    net::configureTransport(cfg);
    for (const auto& c : cases) {
        auto r = net::redirectPolicy(c.first)(c.next, {c.first});
        if (*c.refusal == 0) {
            EXPECT_TRUE(r) << c.next << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.next << " was followed";
            EXPECT_TRUE(r.error().is(ErrorKind::Redirect));
            EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
        }
    }
    net::configureTransport({});
}

}  // namespace
