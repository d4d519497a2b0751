// The content server's documents, fetched from a local HTTPS server with real Minisign signatures.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "build_settings.h"
#include "content/documents.h"
#include "net/http.h"
#include "support/https_server.h"
#include "support/host_shell.h"
#include "support/temp_dir.h"
#include "trust/minisign.h"

using namespace ef;

namespace {

int run(const std::string& cmd) { return test::hostShell(cmd); }

// Taken from the build settings, so the URL cases below hold for whichever platform the tests are
// built for.
const std::string kMarker(ef::build::kLauncherMarker);

// Picked for its edge cases: a time with an offset and a fraction, a path with a backslash, a size
// of -1 without a hash, a null list and an unknown key. The exact text expected for the page
// further down depends on each of them, so change both together.
const char* kManifest = R"({"version":"1.4.0","generated_at":"2026-11-30T08:15:00.5+01:00",
"base_download":{"archive":"client/full.zip","size":123,"hash":"AB"},
"client_files":[{"path":"Heronfold-Vyrn\\Vyrn.exe","size":10,"hash":"cd"},{"path":"data/a.pak","size":-1}],
"addons":[{"name":"Maps","folder":"Maps","folders":["Maps","MapsData"],"size":5},
          {"name":"Bags","folder":"Bags","dependencies":null,"extra":1}]})";

// Serves the documents from the fixture's own members. The handlers look the members up at each
// request, so a test changes an answer by assigning a body or a status before it fetches.
class Documents : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One key pair serves the whole suite, because making one starts an external program. The
        // pair is only read after this point.
        keys = new test::TempDir;
        // -W makes a secret key without a password, so that signing later does not stop to ask for
        // one.
        ASSERT_EQ(run("minisign -G -W -p " + test::hostPath(keys->sub("k.pub")) + " -s " + test::hostPath(keys->sub("k.sec"))), 0);
        std::string pub = test::readFile(keys->sub("k.pub"));
        // The key is the second line of the file, after a comment line. It encodes 42 bytes (2 for
        // the algorithm, 8 for the key id, 32 for the key), and Base64 turns 42 bytes into 56
        // characters.
        publicKey = new std::string(pub.substr(pub.find('\n') + 1, 56));
    }
    static void TearDownTestSuite() {
        delete keys;
        delete publicKey;
    }
    // minisign writes the signature beside the signed file under the added ending .minisig. The
    // text is read before the temporary folder goes away with this call.
    static std::string sign(const std::string& doc) {
        test::TempDir tmp;
        test::writeFile(tmp.sub("m"), doc);
        EXPECT_EQ(run("minisign -S -s " + test::hostPath(keys->sub("k.sec")) + " -m " + test::hostPath(tmp.sub("m"))), 0);
        return test::readFile(tmp.sub("m.minisig"));
    }

    void SetUp() override {
        // Skipping here keeps the test body from running, but GoogleTest still calls TearDown.
        if (!ef::build::kTestHooks) GTEST_SKIP() << "needs the test hooks";
        // Takes pointers to members, not values, so that each request sees the current body and
        // status. `hits` is null where nobody counts the requests.
        auto serve = [this](const char* path, std::string Documents::*body, int Documents::*status,
                            std::atomic<int>* hits) {
            srv.server().Get(path, [this, body, status, hits](const httplib::Request&, httplib::Response& res) {
                if (hits) ++*hits;
                // Handlers run on the server's threads; the lock keeps them from reading a string
                // while setManifest replaces it.
                std::lock_guard lk(mu);
                res.status = this->*status;
                res.set_content(this->*body, "application/json");
            });
        };
        serve("/manifest.json", &Documents::manifest, &Documents::manifestStatus, nullptr);
        serve("/manifest.json.minisig", &Documents::signature, &Documents::signatureStatus, &signatureHits);
        serve("/news.json", &Documents::news, &Documents::okStatus, nullptr);
        serve("/launcher-info.json", &Documents::info, &Documents::okStatus, nullptr);
        // Answers with the number from the path, so each file has its own content and a mixed-up
        // answer on a shared connection would be noticed.
        srv.server().Get(R"(/files/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("file " + req.matches[1].str(), "application/octet-stream");
        });
        srv.start();
        net::configureTransport(srv.transportConfig());
        setContentOriginForTests(srv.origin());
        setLauncherPublicKeyForTests(*publicKey);
        setManifest(kManifest);
    }
    void TearDown() override {
        // The origin and the key are set for the whole process, so they are put back for the tests
        // that follow.
        setContentOriginForTests(std::nullopt);
        setLauncherPublicKeyForTests(std::nullopt);
        srv.stop();
    }

    // Publishes a document with the given signature, or with a valid one made for exactly this
    // text. Signing runs an external program and so comes before the lock; both strings then
    // change under one lock.
    void setManifest(const std::string& doc, std::optional<std::string> sig = std::nullopt) {
        std::string s = sig ? *sig : sign(doc);
        std::lock_guard lk(mu);
        manifest = doc;
        signature = s;
    }
    // Goes the way the page does, through a new App and Bridge. The value is JSON when the call
    // succeeds and the error message when it fails.
    BridgeAnswer call(const std::string& method) {
        App app;
        Bridge bridge;
        registerBoundMethods(bridge, app);
        return bridge.call(method, "[]");
    }

    test::HttpsServer srv;
    std::mutex mu;
    std::string manifest, signature, news = "[]", info = "{}";
    int manifestStatus = 200, signatureStatus = 200, okStatus = 200;
    // Counted outside the mutex on a server thread, hence atomic.
    std::atomic<int> signatureHits{0};

    static test::TempDir* keys;
    static std::string* publicKey;
};
test::TempDir* Documents::keys = nullptr;
std::string* Documents::publicKey = nullptr;

}  // namespace

TEST_F(Documents, OneUpdateCheckOpensOneTlsConnection) {
    news = R"([{"title":"Patch"}])";
    info = R"({"latest_launcher_version":"0.8.12"})";
    ASSERT_TRUE(FetchRemoteManifest());
    ASSERT_TRUE(FetchNews());
    ASSERT_TRUE(FetchLauncherInfo());
    for (int i = 0; i < 10; ++i) {
        auto f = net::fetchBytes(net::downloadClient, srv.url("/files/" + std::to_string(i)));
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(*f, "file " + std::to_string(i));
    }
    // Fourteen requests went out: the manifest, its signature, the news, the launcher info and ten
    // files. A single handshake shows that the document fetches and the download client reuse the
    // same connection.
    EXPECT_EQ(srv.handshakes(), 1);
}

TEST_F(Documents, SignedManifestIsDecodedAndWrittenForThePage) {
    auto m = FetchRemoteManifest();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "1.4.0");
    ASSERT_EQ(m->clientFiles.size(), 2u);
    EXPECT_EQ(m->clientFiles[0].path, "Heronfold-Vyrn\\Vyrn.exe");
    EXPECT_EQ(m->clientFiles[1].size, -1);
    ASSERT_EQ(m->addons.size(), 2u);

    BridgeAnswer a = call("FetchRemoteManifest");
    ASSERT_TRUE(a.ok) << a.value;
    // The time is written in UTC: 08:15:00.5 at +01:00 becomes 07:15:00.5Z. Missing texts appear
    // as "" and a missing size as 0, while lists that are absent or null are left out, as is the
    // unknown key "extra".
    EXPECT_EQ(a.value,
              R"({"version":"1.4.0","generated_at":"2026-11-30T07:15:00.5Z",)"
              R"("base_download":{"archive":"client/full.zip","size":123,"hash":"AB"},)"
              R"("client_files":[{"path":"Heronfold-Vyrn\\Vyrn.exe","size":10,"hash":"cd"},)"
              R"({"path":"data/a.pak","size":-1,"hash":""}],)"
              R"("addons":[{"name":"Maps","description":"","version":"","path":"","folder":"Maps",)"
              R"("folders":["Maps","MapsData"],"size":5,"hash":""},)"
              R"({"name":"Bags","description":"","version":"","path":"","folder":"Bags","size":0,"hash":""}]})");

    // A document without a time writes the zero time.
    Json j = toJson(Manifest{});
    EXPECT_EQ(json::dump(j["generated_at"]), "\"0001-01-01T00:00:00Z\"");
}

TEST_F(Documents, NoManifestWithoutAValidSignature) {
    const std::string origin = srv.origin();
    std::string validSig = sign(kManifest);
    // A trailing space leaves the JSON valid and its meaning the same, so nothing but the
    // signature check can refuse it.
    std::string changed = std::string(kManifest) + " ";
    // The shortened signature loses its last line: the search starts before the final newline and
    // so finds the one that ends line three. It already fails while being parsed, hence its
    // different message.
    struct Case {
        const char* name;
        std::string doc, sig;
        std::string rejection;
    } cases[] = {
        {"one byte changed", changed, validSig, "manifest signature verification failed: Invalid signature"},
        {"garbage under a bad signature is not decoded", "not json", validSig,
         "manifest signature verification failed: Invalid signature"},
        {"signature of three lines", kManifest, validSig.substr(0, validSig.rfind('\n', validSig.size() - 2)),
         "cannot parse the manifest signature: Incomplete encoded signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setManifest(c.doc, c.sig);
        BridgeAnswer a = call("FetchRemoteManifest");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.rejection);
    }

    // A valid document and signature are put back, so that the refusal below can only come from
    // the key.
    setManifest(kManifest);
    setLauncherPublicKeyForTests("");
    BridgeAnswer nokey = call("FetchRemoteManifest");
    EXPECT_FALSE(nokey.ok);
    EXPECT_EQ(nokey.value, "cannot verify the manifest: no launcher signing key is embedded in this build");
}

TEST_F(Documents, NoManifestThroughAPinFailure) {
    // Starts from the server's working settings and changes the pins alone. The certificate stays
    // trusted, so the refusal comes from the pin check.
    auto cfg = srv.transportConfig();
    // Two keys that the server's verified chain does not hold.
    cfg.pins = {{"localhost", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB="}}};
    net::configureTransport(cfg);
    BridgeAnswer a = call("FetchRemoteManifest");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "GET \"" + srv.origin() +
                           "/manifest.json\": tls: connection claiming localhost presented no pinned certificate "
                           "(pin rotation required — see tools/tls_pins)");
    // With the leaf's pin listed the same server is accepted.
    cfg.pins = {{"localhost", {srv.leafPin()}}};
    net::configureTransport(cfg);
    EXPECT_TRUE(call("FetchRemoteManifest").ok);
}

TEST_F(Documents, ManifestFetchFailures) {
    const std::string origin = srv.origin();
    manifestStatus = 404;
    auto r = FetchRemoteManifest();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP 404 from " + origin + "/manifest.json");
    // The signature is asked for only after the manifest has arrived, so a failed manifest costs
    // no second request.
    EXPECT_EQ(signatureHits.load(), 0);

    manifestStatus = 200;
    signatureStatus = 404;
    r = FetchRemoteManifest();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "manifest signature missing at " + origin +
                                       "/manifest.json.minisig — the CDN must serve it: HTTP 404 from " + origin +
                                       "/manifest.json.minisig");
    // The HTTP error stays reachable inside the longer message, so a caller can read the status
    // without parsing text.
    ASSERT_NE(r.error().find(ErrorKind::Http), nullptr);
    EXPECT_EQ(r.error().find(ErrorKind::Http)->status, 404);
}

TEST_F(Documents, ManifestDecodingRules) {
    // A row that decodes must carry version 2.0, because the loop checks that value for each such
    // row.
    struct Case {
        const char* name;
        std::string doc;
        bool decodes;
    } cases[] = {
        {"keys in other letter case and extra keys", R"({"Version":"2.0","GENERATED_AT":"2026-01-02T03:04:05Z","x":[1]})",
         true},
        {"white space around", " \n{\"version\":\"2.0\"}\n\n", true},
        {"date without time of day", R"({"version":"2.0","generated_at":"2026-01-02"})", false},
        {"second value after the document", R"({"version":"2.0"} {"version":"3.0"})", false},
        {"size with a fraction", R"({"version":"2.0","base_download":{"size":1.5}})", false},
        {"text where a list belongs", R"({"client_files":"a"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs each document afresh, so the signature is valid in every row and a refusal comes
        // from decoding.
        setManifest(c.doc);
        auto m = FetchRemoteManifest();
        if (c.decodes) {
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(m->version, "2.0");
        } else {
            ASSERT_FALSE(m);
            // rfind from position 0 can match only at the very start, so this tests the prefix and
            // leaves the decoder's own wording open.
            EXPECT_EQ(m.error().message().rfind("invalid JSON in signed manifest: ", 0), 0u) << m.error().message();
        }
    }
}

TEST_F(Documents, News) {
    // A null document counts as an empty list, and the page receives [] and not null.
    news = "null";
    auto n = FetchNews();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_TRUE(n->empty());
    EXPECT_EQ(call("FetchNews").value, "[]");

    news = R"([{"Title":"Patch 1.4","date":"today","url":"u","content":"<b>x</b>","image":"i"},{"title":"B"}] trailing)";
    n = FetchNews();
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(n->size(), 2u);
    EXPECT_EQ((*n)[0].title, "Patch 1.4");
    EXPECT_EQ((*n)[1].title, "B");
    EXPECT_EQ(call("FetchNews").value,
              R"([{"title":"Patch 1.4","date":"today","url":"u","content":"\u003cb\u003ex\u003c/b\u003e","image":"i"},)"
              R"({"title":"B","date":"","url":"","content":"","image":""}])");

    news = R"({"title":"not a list"})";
    n = FetchNews();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message().rfind("invalid JSON from " + srv.origin() + "/news.json: ", 0), 0u)
        << n.error().message();
}

TEST_F(Documents, LauncherInfoKeepsOnlyThisPlatformsBuild) {
    std::string upper = kMarker;
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Only the last part of the URL's path decides, in any letter case; a marker in a folder or in
    // the query does not count.
    struct Case {
        const char* name;
        std::string url;  // "" = key absent
        bool kept;
    } cases[] = {
        {"marker in upper case", "https://cdn.test/launcher/Emberfield" + upper + ".exe", true},
        {"marker in the file name", "https://cdn.test/launcher/emberfield-0.9.0" + kMarker + ".exe?x=1", true},
        {"marker only in the query", "https://cdn.test/launcher/emberfield.exe?build=" + kMarker, false},
        {"marker only in a folder", "https://cdn.test/x" + kMarker + "/emberfield.exe", false},
        {"no url", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hash and the size are present in every row, so finding them empty below proves that
        // they were dropped.
        Json j = {{"latest_launcher_version", "0.9.0"}, {"maintenance_mode", true}, {"news_banner", "soon"},
                  {"launcher_sha256", "ab"}, {"launcher_download_size", 99}};
        if (!c.url.empty()) j["launcher_download_url"] = c.url;
        info = json::dump(j);
        auto r = FetchLauncherInfo();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->latestLauncherVersion, "0.9.0");
        EXPECT_TRUE(r->maintenanceMode);
        EXPECT_EQ(r->newsBanner, "soon");
        if (c.kept) {
            EXPECT_EQ(r->launcherDownloadUrl, c.url);
            EXPECT_EQ(r->launcherSha256, "ab");
            EXPECT_EQ(r->launcherDownloadSize, 99);
        } else {
            // Hash and size describe the download and go with its URL. The version, the
            // maintenance flag and the banner were checked above for all rows, as they stay either
            // way.
            EXPECT_EQ(r->launcherDownloadUrl, "");
            EXPECT_EQ(r->launcherSha256, "");
            EXPECT_EQ(r->launcherDownloadSize, 0);
        }
    }

    info = R"({"maintenance_mode":"yes"})";
    auto bad = FetchLauncherInfo();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("invalid JSON from " + srv.origin() + "/launcher-info.json: ", 0), 0u);

    // The body is still the malformed one from above, yet the error names the status: that is
    // judged before the body is decoded.
    okStatus = 503;
    auto down = call("FetchLauncherInfo");
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.value, "HTTP 503 from " + srv.origin() + "/launcher-info.json");
}

TEST(LauncherMarker, MatchesTheFileNameOnly) {
    EXPECT_FALSE(launcherInfoMatchesPlatform(""));
    EXPECT_FALSE(launcherInfoMatchesPlatform("not a url" + kMarker));
    // A backslash separates folders just as a slash does: here the file name is "b" plus the
    // marker, while in the next line it is "b.exe" and the marker belongs to the folder before it.
    // The last line shows that a fragment is no part of the name.
    EXPECT_TRUE(launcherInfoMatchesPlatform("https://h/a\\b" + kMarker + ".exe"));
    EXPECT_FALSE(launcherInfoMatchesPlatform("https://h/a" + kMarker + "\\b.exe"));
    EXPECT_FALSE(launcherInfoMatchesPlatform("https://h/a.exe#" + kMarker));
}

// The tests' demo service on a port of its own: the host stays, so the pins and the trusted certificate still hold.
TEST(ContentOrigin, MovesToAnotherPortOfTheSameHost) {
    const struct {
        const char* origin;
        const char* port;
        std::optional<std::string> moved;
    } cases[] = {
        {"https://localhost:47801", "50123", "https://localhost:50123"},
        {"https://cdn.example", "8443", "https://cdn.example:8443"},
        {"https://[::1]:47801", "1", "https://[::1]:1"},
        {"https://[::1]", "65535", "https://[::1]:65535"},
        {"https://localhost:47801", "0", std::nullopt},
        {"https://localhost:47801", "65536", std::nullopt},
        {"https://localhost:47801", "", std::nullopt},
        {"https://localhost:47801", "80a", std::nullopt},
        {"https://localhost:47801", "-1", std::nullopt},
        {"https://localhost:47801", "000443000", std::nullopt},
        {"localhost:47801", "50123", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(originWithPort(c.origin, c.port), c.moved) << c.origin << " " << c.port;
}
