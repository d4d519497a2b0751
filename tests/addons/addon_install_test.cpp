// Addons installed end to end: real archives from a local plain-http server and from a stand-in for the
// repository host's API, web and archive hosts over https, through the App's download and extraction.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "../gamefiles/fixtures.h"
#include "addons/addons.h"
#include "app/app.h"
#include "core/file.h"
#include "core/paths.h"
#include "gamefiles/install.h"
#include "net/http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {
// The lambdas keep a reference to the App, so the returned steps must not outlive it. Download and
// extraction run the App's own methods, which is what makes these installs end to end.
addons::InstallSteps appSteps(App& app) {
    addons::InstallSteps s;
    s.download = [&app](const std::string& u, const std::string& d, const std::string& h, int64_t n) {
        return app.DownloadFile(u, d, h, n);
    };
    s.extract = [&app](const std::string& a, const std::string& d) { return app.ExtractZip(a, d); };
    s.urlBaseName = [](const std::string& u, const std::string& f) { return urlBaseName(u, f); };
    return s;
}

// Packs the items, given as path and content, into build.zip inside d and hands back its bytes.
// The file is removed again, so the same folder can serve for the next archive and holds nothing
// the tests did not put there.
std::string zipBytes(const test::TempDir& d, const std::vector<test::ZipItem>& items) {
    std::string p = d.sub("build.zip");
    test::writeZip(p, items);
    std::string bytes = test::readFile(p);
    sfs::remove(p);
    return bytes;
}

// Collects the entries of tmp whose name begins with "emberfield-addon-"; rfind with position 0
// matches at the start only. An empty result after an installation means its temporary files are
// gone, whether it succeeded or failed.
std::vector<std::string> leftoverTemps(const std::string& tmp) {
    std::vector<std::string> out;
    for (auto& e : sfs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("emberfield-addon-", 0) == 0) out.push_back(e.path().string());
    return out;
}

// Members are built in the order of declaration: tmp must exist before tmpEnv takes its path, and
// TMPDIR is set before the App is made. The game folder and the temporary files live in separate
// folders, so leftovers can be looked for without meeting installed addons.
struct AddonInstall : ::testing::Test {
    test::TempDir work;
    test::TempDir tmp;
    test::ScopedEnv tmpEnv{"TMPDIR", tmp.path().c_str()};
    App app;
    std::string addonDir() { return addons::addonFolderOf(work.path()); }
    // The transport configuration is shared by the whole process. Resetting it here, which happens
    // even when an ASSERT ends a test early, keeps one test's server settings out of the next.
    void TearDown() override { net::configureTransport(net::defaultTransportConfig()); }
};
}  // namespace

TEST_F(AddonInstall, FromLocalPlainHttpServerWithSuffixRename) {
    test::HttpsServer local(test::plainHttp());
    // Two top folders: Pack-master loses its suffix, while Lib has none and keeps its name.
    std::string archive = zipBytes(work, {{"Pack-master/Pack.toc", "## Title: Pack"}, {"Lib/lib.lua", "return 1"}});
    local.server().Get("/files/Pack.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(archive, "application/zip");
    });
    local.start();
    // An older copy of Pack is replaced by the archive's Pack-master.
    test::writeFile(addonDir() + "/Pack/stale.lua", "old");
    // A plain http link to a local server is downloaded directly, so no JSON getter is needed and
    // null is passed. The two .invalid hosts cannot resolve, so a lookup made by mistake would not
    // succeed.
    auto r = addons::installAddonFromURL(appSteps(app), nullptr, local.url("/files/Pack.zip"), addonDir(),
                                         "https://api.invalid", "github.invalid");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(app.ListInstalledAddons(work.path()), (std::vector<std::string>{"Lib", "Pack"}));
    EXPECT_EQ(test::readFile(addonDir() + "/Pack/Pack.toc"), "## Title: Pack");
    // Replaced whole, not merged: a merge would have left stale.lua beside Pack.toc.
    EXPECT_FALSE(sfs::exists(addonDir() + "/Pack/stale.lua"));
    EXPECT_TRUE(leftoverTemps(tmp.path()).empty());

    // The path is relative to the install directory, not to the addon folder. Only Pack goes; Lib
    // from the same archive stays.
    ASSERT_TRUE(app.RemoveAddon(work.path(), "Heronfold-Vyrn/Interface/AddOns/Pack"));
    EXPECT_EQ(app.ListInstalledAddons(work.path()), (std::vector<std::string>{"Lib"}));
}

// One server plays the API, web and archive hosts and tells them apart by the Host header. The
// successful installs come first, so the failing lookups after them also show that a failure
// leaves the installed addons alone.
TEST_F(AddonInstall, FromRepositoryLinkThroughApiAndArchiveRedirect) {
    test::HttpsServer::Options opt;
    opt.dnsNames = {"gh.test", "api.gh.test", "codeload.gh.test"};
    test::HttpsServer gh(opt);
    std::string branchZip = zipBytes(work, {{"Tool-main/Tool.toc", "## Title: Tool"}, {"Tool-main/core.lua", "x"}});
    std::string releaseZip = zipBytes(work, {{"Rel/Rel.toc", "## Title: Rel"}});
    std::vector<std::string> seen;
    std::mutex seenMu;
    // Drops the port: "api.gh.test:4443" gives "api.gh.test". Without a colon, find returns npos
    // and substr keeps the whole text.
    auto hostOf = [](const httplib::Request& req) {
        std::string h = req.get_header_value("Host");
        return h.substr(0, h.find(':'));
    };
    gh.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        std::string host = hostOf(req);
        {
            // httplib runs handlers on worker threads, so the shared vector is guarded; the inner
            // block frees the lock before the answer is built.
            std::lock_guard lk(seenMu);
            seen.push_back(host + req.path);
        }
        if (host == "api.gh.test") {
            // Both repositories exist with main as default branch, but only Rel has a latest
            // release. The same question for Tool ends in the 404 below, which sends the
            // installation to the branch archive.
            if (req.path == "/repos/Own/Tool" || req.path == "/repos/Own/Rel") {
                res.set_content(R"({"default_branch":"main","name":"x"})", "application/json");
            } else if (req.path == "/repos/Own/Rel/releases/latest") {
                // The first asset is no ZIP and its address "x" is unusable, so taking assets by
                // position would fail. The second leads to the archive host on this server.
                res.set_content(R"({"assets":[{"name":"notes.md","browser_download_url":"x"},{"name":"Rel-1.0.ZIP","browser_download_url":")" +
                                    gh.urlAs("codeload.gh.test", "/assets/rel.zip") + R"("}]})",
                                "application/json");
            } else if (req.path == "/repos/Own/Deep") {
                // The brackets balance, so the text is well formed and only the depth limit can
                // refuse it.
                res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
            } else if (req.path == "/repos/Own/Limited") {
                // A status other than 404 must not be reported as a missing repository; the error
                // names the status and the URL asked instead.
                res.status = 403;
                res.set_content(R"({"message":"rate limited"})", "application/json");
            } else {
                res.status = 404;
            }
        } else if (host == "gh.test" && req.path == "/Own/Tool/archive/refs/heads/main.zip") {
            // The redirect leads to another host name, so the download has to follow it across
            // hosts to get the archive.
            res.status = 302;
            res.set_header("Location", gh.urlAs("codeload.gh.test", "/Own/Tool/zip/refs/heads/main"));
        } else if (host == "codeload.gh.test" && req.path == "/Own/Tool/zip/refs/heads/main") {
            res.set_content(branchZip, "application/zip");
        } else if (host == "codeload.gh.test" && req.path == "/assets/rel.zip") {
            res.set_content(releaseZip, "application/zip");
        } else {
            res.status = 404;
        }
    });
    gh.start();
    net::TransportConfig cfg = gh.transportConfig();
    // The test's names stand in for the repository hosts in the transport configuration until
    // TearDown restores the default.
    cfg.githubHosts = {"gh.test", "www.gh.test", "api.gh.test", "codeload.gh.test"};
    net::configureTransport(cfg);
    // The port belongs to the host here, because a link's host is compared together with its port.
    std::string webHost = "gh.test:" + std::to_string(gh.port());
    std::string api = gh.urlAs("api.gh.test", "");
    // API paths such as "/repos/Own/Tool" are appended to this base. With a slash left at its end
    // the request path would begin with "//" and match none of the handler's branches.
    if (!api.empty() && api.back() == '/') api.pop_back();
    auto get = [](const std::string& url, Json& out) { return net::getJSON(net::httpClient, url, out); };

    // No release: the branch archive, redirected from the web host to the archive host; Tool-main → Tool.
    std::string link = "HTTPS://GH.TEST:" + std::to_string(gh.port()) + "/Own/Tool/";
    // Scheme and host in capitals and a slash at the end still make a repository link.
    auto r = addons::installAddonFromURL(appSteps(app), get, link, addonDir(), api, webHost);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test::readFile(addonDir() + "/Tool/Tool.toc"), "## Title: Tool");
    EXPECT_FALSE(sfs::exists(addonDir() + "/Tool-main"));

    // A release with a ZIP asset (upper-case extension) wins over the branch archive.
    r = addons::installAddonFromURL(appSteps(app), get, "https://" + webHost + "/Own/Rel", addonDir(), api, webHost);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(sfs::exists(addonDir() + "/Rel/Rel.toc"));

    // The handler knows no Own/Nope, so the repository lookup itself gets a 404, which has its own
    // message.
    r = addons::installAddonFromURL(appSteps(app), get, "https://" + webHost + "/Own/Nope", addonDir(), api, webHost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "repository Own/Nope was not found on GitHub");
    r = addons::installAddonFromURL(appSteps(app), get, "https://" + webHost + "/Own/Limited", addonDir(), api, webHost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GitHub lookup failed for Own/Limited: HTTP 403 from " + api + "/repos/Own/Limited");
    // An answer nested 100,000 deep is refused as invalid JSON.
    r = addons::installAddonFromURL(appSteps(app), get, "https://" + webHost + "/Own/Deep", addonDir(), api, webHost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GitHub lookup failed for Own/Deep: invalid JSON from " + api +
                                       "/repos/Own/Deep: json: nesting deeper than 256 levels");
    // The three failed lookups added no folder: only the two successful installations are listed.
    EXPECT_EQ(app.ListInstalledAddons(work.path()), (std::vector<std::string>{"Rel", "Tool"}));
    EXPECT_TRUE(leftoverTemps(tmp.path()).empty());
}

// The same body is fetched twice. The wrong hash stops the first installation before the archive
// is opened; the empty hash of the second skips that check, so the failure comes from opening the
// archive. The expected size 0 does not refuse the 25 bytes served either.
TEST_F(AddonInstall, HashMismatchAndNotAZipLeaveNoAddonAndNoTemp) {
    test::HttpsServer srv;
    srv.server().Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("this is not a zip archive", "application/zip");
    });
    srv.start();
    net::configureTransport(srv.transportConfig());
    auto r = app.InstallAddon(srv.url("/a.zip"), std::string(64, '0'), 0, addonDir());
    ASSERT_FALSE(r);
    // Only the start of the message is compared, since the rest carries details the test does not
    // fix.
    EXPECT_EQ(r.error().message().rfind("hash mismatch for a.zip: expected 0000", 0), 0u) << r.error().message();
    r = app.InstallAddon(srv.url("/a.zip"), "", 0, addonDir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("could not open archive (not a zip?): ", 0), 0u) << r.error().message();
    EXPECT_TRUE(app.ListInstalledAddons(work.path()).empty());
    EXPECT_TRUE(leftoverTemps(tmp.path()).empty());
}

// A top folder whose plain name is "." or ".." would make the rename replace the addon folder itself or its
// parent, and so would one made only of dots and spaces on Windows, which drops them from a name's end: such an
// installation fails before anything is replaced, whichever way the archive came.
TEST_F(AddonInstall, FolderNamesThatLeaveTheAddonFolderFailAndDeleteNothing) {
    // One server for each route: https for InstallAddon, plain loopback http for
    // InstallAddonFromURL.
    test::HttpsServer tls;
    test::HttpsServer local(test::plainHttp());
    std::map<std::string, std::string> archives;
    std::mutex archivesMu;
    auto serve = [&](const httplib::Request& req, httplib::Response& res) {
        // The lock spans the lookup and set_content, because the iterator points into the map that
        // the test thread fills between requests.
        std::lock_guard lk(archivesMu);
        auto it = archives.find(req.path);
        if (it == archives.end()) res.status = 404;
        else res.set_content(it->second, "application/zip");
    };
    tls.server().Get(R"(/.*)", serve);
    local.server().Get(R"(/.*)", serve);
    tls.start();
    local.start();
    net::configureTransport(tls.transportConfig());

    struct Case {
        std::string top;      // the archive's bad top folder
        std::string plain;    // what stripping its suffix gives
        bool fromLink;        // through InstallAddonFromURL (plain loopback http) instead of InstallAddon (https)
    };
    // Each row pairs the folder in the archive with the name left after one suffix is cut:
    // "..-main" gives "..", and " -main" gives a single space. The rows mix the three suffixes,
    // upper and lower case, and both routes.
    const std::vector<Case> cases = {
        {"..-main", "..", false}, {"..-main", "..", true},   {".-master", ".", false},
        {".-MASTER", ".", true},  {"..-Full", "..", false},
        {"...-main", "...", false}, {" -main", " ", true},   {".. -master", ".. ", false},
        {". . -full", ". . ", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top + (c.fromLink ? " via link" : " via manifest"));
        std::string game = work.sub("Heronfold-Vyrn");
        // Every case starts from a fresh game folder, so damage done by one cannot hide or cause a
        // failure in the next.
        sfs::remove_all(game);
        // Each file guards against one kind of loss: Config.wtf sits in the parent that ".." would
        // replace, Existing in the addon folder that "." would replace, and Good/old.lua goes if
        // the valid rename is carried out before the bad one is refused.
        test::writeFile(game + "/Interface/Config.wtf", "settings");
        test::writeFile(addonDir() + "/Existing/Existing.toc", "mine");
        test::writeFile(addonDir() + "/Good/old.lua", "older copy");
        std::string path = "/a" + std::to_string(n++) + ".zip";
        {
            std::lock_guard lk(archivesMu);
            // Good-main alone would be a valid rename. Beside the bad folder it must stay undone
            // too, so one bad name fails the whole archive.
            archives[path] = zipBytes(work, {{"Good-main/Good.toc", "## Title: Good"}, {c.top + "/evil.toc", "x"}});
        }

        auto r = c.fromLink ? app.InstallAddonFromURL(local.url(path), addonDir())
                            : app.InstallAddon(tls.url(path), "", 0, addonDir());
        ASSERT_FALSE(r) << "the installation succeeded";
        EXPECT_EQ(r.error().message(), "refusing to rename addon folder " + c.top + " to \"" + c.plain +
                                           "\": not a folder inside the addon folder");
        EXPECT_EQ(test::readFile(game + "/Interface/Config.wtf"), "settings");
        EXPECT_EQ(test::readFile(addonDir() + "/Existing/Existing.toc"), "mine");
        EXPECT_EQ(test::readFile(addonDir() + "/Good/old.lua"), "older copy") << "an older copy was replaced";
        EXPECT_TRUE(leftoverTemps(tmp.path()).empty());
    }
}

// On Linux a folder name may hold a backslash, which the path rules read as a separator: such a name
// never reaches outside either.
TEST_F(AddonInstall, PlainNamesWithSeparatorsAreRefused) {
    // This variable does not hide the namespace in addons::normalizeAddonFolders below: a name
    // before :: is looked up among namespaces, types and templates only.
    std::string addons = addonDir();
    // Lies exactly where "..\x" leads from the addon folder when the backslash counts as a
    // separator: up to Interface, then into x.
    test::writeFile(work.sub("Heronfold-Vyrn/Interface/x/keep.txt"), "sibling");
    test::writeFile(addons + "/Existing/keep.txt", "mine");
    // Without the suffix, "sub\..-main" becomes "sub\..", which is the addon folder itself, and
    // "..\x-main" becomes its sibling x.
    for (const std::string name : {"sub\\..-main", "..\\x-main"}) {
        SCOPED_TRACE(name);
        // Existing is in both lists and so is not new; only the second name is up for renaming. No
        // such folder exists on disk, so the refusal rests on the name alone.
        auto r = addons::normalizeAddonFolders({"Existing"}, {"Existing", name}, addons);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("refusing to rename addon folder " + name + " to ", 0), 0u)
            << r.error().message();
        EXPECT_EQ(test::readFile(work.sub("Heronfold-Vyrn/Interface/x/keep.txt")), "sibling");
        EXPECT_EQ(test::readFile(addons + "/Existing/keep.txt"), "mine");
    }
}

// An install folder under a user folder spelled outside ASCII, and addon folders named outside ASCII: found,
// listed, renamed and replaced as they are spelled.
TEST_F(AddonInstall, NamesOutsideAsciiAreKeptAsSpelled) {
    test::HttpsServer local(test::plainHttp());
    const std::string carte = "Carte-\xe5\x9c\xb0\xe5\x9b\xbe";  // a CJK name
    // A hex escape runs on while hex digits follow; p is none, so \x84 ends where it should.
    const std::string apfel = "\xc3\x84pfel";                       // a Latin name with an umlaut
    std::string archive = zipBytes(work, {{carte + "-main/" + carte + ".toc", "## Title: Carte"}, {apfel + "/a.lua", "return 1"}});
    local.server().Get("/files/Carte.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(archive, "application/zip");
    });
    local.start();
    // The install directory is a subfolder here, so the addon folder is worked out from it and not
    // taken from addonDir().
    const std::string install = work.sub("J\xc3\xbcrgen \xe6\xb8\xb8\xe6\x88\x8f");
    const std::string addons = addons::addonFolderOf(install);
    test::writeFile(winpath::join({addons, carte, "stale.lua"}), "older copy");

    auto r = addons::installAddonFromURL(appSteps(app), nullptr, local.url("/files/Carte.zip"), addons,
                                         "https://api.invalid", "github.invalid");
    ASSERT_TRUE(r) << r.error().message();
    // The order is by bytes: "C" is 0x43 and the umlaut begins with 0xc3, so carte comes first,
    // although a dictionary would put the umlaut before it.
    EXPECT_EQ(app.ListInstalledAddons(install), (std::vector<std::string>{carte, apfel}));
    EXPECT_EQ(test::readFile(winpath::join({addons, carte, carte + ".toc"})), "## Title: Carte");
    EXPECT_FALSE(fs::entryExists(winpath::join({addons, carte, "stale.lua"}))) << "the older copy is replaced whole";
    EXPECT_EQ(test::readFile(winpath::join({addons, apfel, "a.lua"})), "return 1");
    EXPECT_TRUE(leftoverTemps(tmp.path()).empty());
}
