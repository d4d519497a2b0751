#include <gtest/gtest.h>

#include <map>

#include "addons/addons.h"

using namespace ef;
using namespace ef::addons;

TEST(AddonLinks, LocalHostsOnly) {
    struct {
        const char* url;
        bool local;
    } cases[] = {
        {"http://localhost:8080/a.zip", true}, {"http://LOCALHOST/a.zip", true}, {"http://127.0.0.1/a.zip", true},
        {"http://[::1]:9000/a.zip", true},     {"http://127.0.0.2/a.zip", false}, {"http://192.168.1.5/a.zip", false},
        {"http://localhost.evil.com/", false}, {"http://[::ffff:127.0.0.1]/", false}, {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLocalHost(c.url), c.local) << c.url;
}

// A repository link has exactly an owner and a name as its path; one slash at the end, a query and
// a fragment are tolerated. The host is compared with its port, so even ":443" makes it a
// different one.
TEST(AddonLinks, RepositoryLinks) {
    struct {
        const char* url;
        bool repo;
    } cases[] = {
        {"https://github.com/Owner/Repo", true},
        {"HTTPS://GITHUB.COM/Owner/Repo/", true},
        {"https://github.com/Owner/Repo?tab=readme#top", true},
        {"https://github.com/Owner/Repo/tree/main", false},
        {"https://github.com/Owner", false},
        {"https://github.com/Owner//Repo", false},
        {"https://www.github.com/Owner/Repo", false},
        {"https://github.com:443/Owner/Repo", false},
        {"https://example.com/Owner/Repo", false},
        {"https://github.com/Owner%2FX/Repo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isGitHubRepoURL(c.url, "github.com"), c.repo) << c.url;
}

namespace {
// Answers of the repository host's API by URL; a missing URL answers 404.
struct FakeApi {
    std::map<std::string, std::string> docs;
    // Looked up before docs, so a status set here wins over a document for the same URL.
    std::map<std::string, int> statuses;
    std::vector<std::string> asked;
    // The getter holds this, so the FakeApi must stay in place for as long as the getter is used.
    JsonGetter getter() {
        return [this](const std::string& url, Json& out) -> Status {
            asked.push_back(url);
            // This error arrives wrapped in "get: ", the plain 404 below does not, which is why
            // the message expected for Own/Limited has that extra part.
            if (auto s = statuses.find(url); s != statuses.end()) return fail(errorf("get: %w", httpError(s->second, url)));
            auto d = docs.find(url);
            if (d == docs.end()) return fail(httpError(404, url));
            // Every text in docs has to be valid JSON, since the parse result is dereferenced
            // directly.
            out = *json::parseFirst(d->second);
            return {};
        };
    }
};
const std::string kApi = "https://api.test";
}  // namespace

TEST(AddonLinks, ResolveRepositoryArchive) {
    FakeApi api;
    api.docs[kApi + "/repos/Own/Rel"] = R"({"default_branch":"main"})";
    // notes.txt is no ZIP and x.zip has no address, so Addon-1.2.ZIP is the first usable asset and
    // wins over b.zip after it.
    api.docs[kApi + "/repos/Own/Rel/releases/latest"] =
        R"({"assets":[{"name":"notes.txt","browser_download_url":"https://dl/notes"},{"name":"x.zip","browser_download_url":""},{"name":"Addon-1.2.ZIP","browser_download_url":"https://dl/addon.zip"},{"name":"b.zip","browser_download_url":"https://dl/b.zip"}]})";
    api.docs[kApi + "/repos/Own/NoRel"] = R"({"default_branch":"dev"})";
    api.docs[kApi + "/repos/Own/EmptyZip"] = R"({"default_branch":"main"})";
    // A release whose only ZIP has no address counts like no release: the branch archive is taken.
    api.docs[kApi + "/repos/Own/EmptyZip/releases/latest"] = R"({"assets":[{"name":"a.zip","browser_download_url":""}]})";
    api.docs[kApi + "/repos/Own/Empty"] = R"({"default_branch":""})";
    api.statuses[kApi + "/repos/Own/Limited"] = 403;
    auto get = api.getter();

    struct {
        const char* url;
        // The archive address when ok is true, otherwise the error message.
        std::string want;
        bool ok;
    } cases[] = {
        {"https://github.com/Own/Rel", "https://dl/addon.zip", true},
        {"https://github.com/Own/NoRel/", "https://github.com/Own/NoRel/archive/refs/heads/dev.zip", true},
        {"https://github.com/Own/EmptyZip", "https://github.com/Own/EmptyZip/archive/refs/heads/main.zip", true},
        {"https://github.com/Own/Missing", "repository Own/Missing was not found on GitHub", false},
        {"https://github.com/Own/Empty", "repository Own/Empty is empty (no commits)", false},
        {"https://github.com/Own/Limited",
         "GitHub lookup failed for Own/Limited: get: HTTP 403 from https://api.test/repos/Own/Limited", false},
        {"https://github.com/Own/Repo/tree/x", "not a GitHub repository URL: https://github.com/Own/Repo/tree/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = resolveGitHubArchive(get, c.url, kApi, "github.com");
        // Must be fatal: the next line reads the value or the error according to c.ok.
        ASSERT_EQ(bool(r), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
    }
}

TEST(AddonLinks, LinkChecksBeforeAnyWork) {
    int downloads = 0;
    InstallSteps steps;
    // Failing here ends each installation at its first step, so extract can stay unset.
    steps.download = [&](const std::string&, const std::string&, const std::string&, int64_t) -> Status {
        ++downloads;
        return fail(Error("stop here"));
    };
    steps.urlBaseName = [](const std::string&, const std::string& fb) -> Result<std::string> { return fb; };
    FakeApi api;
    struct {
        const char* link;
        const char* err;
    } cases[] = {
        {"github.com/Own/Repo", "addon URL must start with http:// or https://"},
        {"ftp://localhost/a.zip", "addon URL must start with http:// or https://"},
        {"http://10.0.0.2/a.zip", "plain http is only allowed for local servers (localhost)"},
        {"http://example.com/a.zip", "plain http is only allowed for local servers (localhost)"},
        {"http://localhost:8000/a.zip", "stop here"},
        {"http://[::1]:8000/a.zip", "stop here"},
        {"https://example.com/a.zip", "stop here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto r = installAddonFromURL(steps, api.getter(), c.link, "/nonexistent", kApi, "github.com");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.err);
    }
    // Three links pass the checks: the two local http ones and the https one. None is a repository
    // link, so the API is not asked.
    EXPECT_EQ(downloads, 3);
    EXPECT_TRUE(api.asked.empty());
}
