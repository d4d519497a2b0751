// A release build carries the service's Minisign key and two pins for each pinned host, or it does not
// configure: the check runs at configure time and says what is missing and where to get it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace ef::tools {
namespace {

using test::run;
using test::TempDir;

const std::string kSource = EF_SOURCE_DIR;
const std::string kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
const std::string kGithub =
    "github.com,www.github.com,api.github.com,codeload.github.com,raw.githubusercontent.com,"
    "objects.githubusercontent.com,github.githubassets.com";

// A well-formed pin text, different for each n.
std::string pin(int n) {
    std::string p(43, 'A');
    p[0] = static_cast<char>('A' + n % 26);
    p[1] = static_cast<char>('a' + n / 26 % 26);
    return p + "=";
}
std::string two(const std::string& host, int n) { return host + "=" + pin(n) + "," + pin(n + 1); }

std::string allPins() {
    return two("cdn.service.test", 0) + " " + two("github.com", 2) + " " + two("api.github.com", 4) + " " +
           two("codeload.github.com", 4) + " " + two("objects.githubusercontent.com", 6);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The check as the release configuration runs it, on its own (cmake -P), for the table of cases.
TEST(ReleaseSettings, RefusesAReleaseWithoutKeyOrPins) {
    struct Case {
        const char* name;
        std::string key, pins;
        std::vector<std::string> named;    // hosts or settings the message must name
        std::vector<std::string> unnamed;  // ... and must not
    } cases[] = {
        {"nothing given", "", "", {"EF_MINISIGN_PUBKEY", "EF_PINS", "cdn.service.test", "github.com", "api.github.com",
                                   "codeload.github.com", "objects.githubusercontent.com", "tls_pins"}, {}},
        {"no key", "", allPins(), {"EF_MINISIGN_PUBKEY"}, {"EF_PINS"}},
        {"a key that is no Minisign key", "not-a-key", allPins(), {"EF_MINISIGN_PUBKEY"}, {"EF_PINS"}},
        {"content host has one pin", kKey,
         "cdn.service.test=" + pin(0) + " " + two("github.com", 2) + " " + two("api.github.com", 4) + " " +
             two("codeload.github.com", 4) + " " + two("objects.githubusercontent.com", 6),
         {"EF_PINS", "cdn.service.test", "tls_pins"}, {"EF_MINISIGN_PUBKEY", "api.github.com"}},
        {"a GitHub host missing", kKey,
         two("cdn.service.test", 0) + " " + two("github.com", 2) + " " + two("api.github.com", 4) + " " +
             two("codeload.github.com", 4),
         {"objects.githubusercontent.com", "tls_pins"}, {"EF_MINISIGN_PUBKEY", "cdn.service.test"}},
        {"the same pin twice", kKey,
         "cdn.service.test=" + pin(0) + "," + pin(0) + " " + two("github.com", 2) + " " + two("api.github.com", 4) +
             " " + two("codeload.github.com", 4) + " " + two("objects.githubusercontent.com", 6),
         {"cdn.service.test"}, {"EF_MINISIGN_PUBKEY"}},
        {"a pin that is no pin", kKey,
         "cdn.service.test=" + pin(0) + ",short= " + two("github.com", 2) + " " + two("api.github.com", 4) + " " +
             two("codeload.github.com", 4) + " " + two("objects.githubusercontent.com", 6),
         {"cdn.service.test"}, {"EF_MINISIGN_PUBKEY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run({"cmake", "-DEF_RELEASE=ON", "-DEF_MINISIGN_PUBKEY=" + c.key, "-DEF_PINS=" + c.pins,
                      "-DEF_CONTENT_ORIGIN=https://cdn.service.test", "-DEF_GITHUB_HOSTS=" + kGithub, "-P",
                      kSource + "/cmake/ReleaseChecks.cmake"});
        EXPECT_NE(r.code, 0);
        for (const auto& n : c.named) EXPECT_TRUE(contains(r.err, n)) << n << " not named in:\n" << r.err;
        for (const auto& n : c.unnamed) EXPECT_FALSE(contains(r.err, n)) << n << " named in:\n" << r.err;
    }

    // Complete settings pass, host names in any letter case and the content origin with a port.
    auto ok = run({"cmake", "-DEF_RELEASE=ON", "-DEF_MINISIGN_PUBKEY=" + kKey,
                   "-DEF_PINS=" + two("CDN.Service.test", 0) + " " + two("GitHub.com", 2) + " " +
                       two("api.github.com", 4) + " " + two("codeload.github.com", 4) + " " +
                       two("objects.githubusercontent.com", 6),
                   "-DEF_CONTENT_ORIGIN=https://cdn.service.test:8443", "-DEF_GITHUB_HOSTS=" + kGithub, "-P",
                   kSource + "/cmake/ReleaseChecks.cmake"});
    EXPECT_EQ(ok.code, 0) << ok.err;
}

// The release preset runs the check: configured as it stands, it stops at once and names both settings.
TEST(ReleaseSettings, TheReleasePresetStopsAtConfigureTime) {
    TempDir t;
    auto r = run({"cmake", "-S", kSource, "--preset", "release", "-B", t.sub("build")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(contains(r.err, "EF_MINISIGN_PUBKEY")) << r.err;
    EXPECT_TRUE(contains(r.err, "EF_PINS")) << r.err;
    EXPECT_TRUE(contains(r.err, "tls_pins")) << r.err;
}

}  // namespace
}  // namespace ef::tools
