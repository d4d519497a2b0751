// The demo service: its per-user material, the content server (Range answers, paths), the registration API
// with CORS, and the demo content it publishes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "content/documents.h"
#include "core/json_rules.h"
#include "demo_service/demo_keys.h"
#include "demo_service/server.h"
#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace ef::demo {
namespace {

namespace stdfs = std::filesystem;
using test::readFile;
using test::run;
using test::Service;
using test::TempDir;
using test::writeFile;

// Path of the demo program, supplied by the build as a macro. The tests mostly run it as a child
// process and judge it by its exit code, its output and the files it leaves, while parseRange and
// originAllowed are called directly. The service tests share the Running fixture, which creates
// the key material with "init", fills a site folder and then starts "serve".
const std::string kDemo = EF_DEMO_EXE;

// Partial is expected when at least one byte can be served, Unsatisfiable when the header is well
// formed but selects no byte, and Full when the header is missing, malformed or names several
// ranges.
TEST(DemoRange, HeadersAgainstAFileSize) {
    struct Case {
        const char* header;
        int64_t size;
        RangeAnswer want;
        // Both positions are inclusive, so a 100-byte file ends at 99. They are compared for
        // Partial rows alone; the zeros elsewhere are not checked.
        int64_t first, last;
    };
    // A suffix counts back from the end: "bytes=-5" of 100 starts at 100 - 5 = 95, and
    // "bytes=-500" reaches past the start and is clipped to 0. "bytes=-0" asks for no bytes and
    // "bytes=0-" finds none in an empty file, so both are unsatisfiable.
    const Case cases[] = {
        {"", 100, RangeAnswer::Full, 0, 0},
        {"bytes=10-19", 100, RangeAnswer::Partial, 10, 19},
        {"bytes=10-", 100, RangeAnswer::Partial, 10, 99},
        {"bytes=-5", 100, RangeAnswer::Partial, 95, 99},
        {"bytes=-500", 100, RangeAnswer::Partial, 0, 99},
        {"bytes=90-1000", 100, RangeAnswer::Partial, 90, 99},  // clipped to the end
        {"bytes=99-99", 100, RangeAnswer::Partial, 99, 99},
        {"bytes=100-", 100, RangeAnswer::Unsatisfiable, 0, 0},  // a resume of a complete file
        {"bytes=-0", 100, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=20-10", 100, RangeAnswer::Full, 0, 0},  // invalid: ignored
        {"bytes=0-1,5-6", 100, RangeAnswer::Full, 0, 0},  // several ranges: the whole file
        {"items=0-5", 100, RangeAnswer::Full, 0, 0},
        {"bytes=abc", 100, RangeAnswer::Full, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        ByteRange r;
        EXPECT_EQ(parseRange(c.header, c.size, r), c.want);
        if (c.want == RangeAnswer::Partial) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

// The list holds just the page's own origin, so the localhost and loopback origins must pass by a
// rule inside originAllowed, with http or https and with or without a port.
TEST(DemoCors, AllowsThePageAndLocalDevelopmentOriginsOnly) {
    const std::vector<std::string> allowed = {"emberfield://app"};
    for (const char* o : {"emberfield://app", "http://localhost:5173", "https://localhost:47801", "http://127.0.0.1:8080",
                          "http://[::1]:3000", "http://localhost"})
        EXPECT_TRUE(originAllowed(o, allowed)) << o;
    for (const char* o : {"", "null", "emberfield://evil", "https://evil.example", "http://localhost.evil.example",
                          "http://localhost:80x", "https://127.0.0.1.nip.io"})
        EXPECT_FALSE(originAllowed(o, allowed)) << o;
}

// The pin is the Base64 text of the SHA-256 of the certificate's public key structure. It covers
// the key and not the whole certificate, so a certificate reissued for the same key has the same
// pin. The argument must not be null.
std::string spkiPin(X509* cert) {
    unsigned char* der = nullptr;
    // With der null on entry, OpenSSL allocates the buffer itself and stores its address there,
    // hence the OPENSSL_free below.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // 32 bytes encode to 44 characters and a terminating zero, which fits in 64 and lets the
    // result be read as a C string.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, md, 32);
    return reinterpret_cast<char*>(b64);
}

// Gives null when the file can't be opened or holds no PEM certificate. The caller owns the result
// and releases it with X509_free.
X509* loadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return c;
}

// Runs "init" three times on one home: on an empty folder, with everything in place, and with the
// certificate deleted. The pins, public key and leaf pin taken after the first run are the
// reference for the later ones, so they must be read before anything is removed.
TEST(DemoHome, MaterialIsConsistentAndKeptAcrossRuns) {
    TempDir t;
    DemoHome home{t.sub("home")};
    auto first = run({kDemo, "init", "--home", home.dir});
    ASSERT_EQ(first.code, 0) << first.err;
    struct stat st {};
    ASSERT_EQ(::stat(home.dir.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps the permission bits alone. The 0077
    // mask below keeps those of group and others, which must all be clear on a secret file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& secret : {home.caKey(), home.serverKey(), home.backupKey(), home.minisignKey()}) {
        ASSERT_EQ(::stat(secret.c_str(), &st), 0) << secret;
        EXPECT_EQ(st.st_mode & 0077, 0u) << secret;
    }

    // The certificate names localhost and chains to the demo CA.
    X509* leaf = loadCert(home.serverCert());
    X509* ca = loadCert(home.caCert());
    ASSERT_TRUE(leaf && ca);
    // The demo CA is the one certificate put in the store, so the leaf verifies only if it chains
    // to it. The store takes its own reference to the CA, which is why ca is still freed
    // separately at the end.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // The host has to be set before X509_verify_cert runs; without it the chain would be checked
    // but not the name.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);

    // The pin table holds the certificate's key first, then the backup key.
    std::string pins = readFile(home.pins());
    std::string leafPin = spkiPin(leaf);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(pins.rfind("localhost=" + leafPin + ",", 0), 0u) << pins;
    // The table is one line: 10 characters for "localhost=", a 44-character pin, a comma, a second
    // 44-character pin and a line break, 100 in all.
    EXPECT_EQ(pins.size(), std::string("localhost=").size() + 44 + 1 + 44 + 1);
    X509_free(leaf);

    // A second run changes nothing; a lost certificate is reissued for the same key, so the pins stay.
    std::string pub = readFile(home.minisignPub());
    ASSERT_EQ(run({kDemo, "init", "--home", home.dir}).code, 0);
    EXPECT_EQ(readFile(home.pins()), pins);
    // The server key stays in place, so the next run has what it needs to issue a certificate with
    // an unchanged pin.
    stdfs::remove(home.serverCert());
    ASSERT_EQ(run({kDemo, "init", "--home", home.dir}).code, 0);
    EXPECT_TRUE(stdfs::exists(home.serverCert()));
    EXPECT_EQ(readFile(home.pins()), pins);
    EXPECT_EQ(readFile(home.minisignPub()), pub);
    X509* again = loadCert(home.serverCert());
    EXPECT_EQ(spkiPin(again), leafPin);
    X509_free(again);
    X509_free(ca);

    auto settings = run({kDemo, "settings", "--home", home.dir});
    // The table ends in a line break, which is cut off before the text is looked for in the
    // printed settings.
    EXPECT_NE(settings.out.find("EF_PINS=" + pins.substr(0, pins.size() - 1)), std::string::npos) << settings.out;
}

// A running demo service over a small site, and an HTTPS client that trusts the demo CA.
struct Running {
    // The members below are initialised in this order, so t must come first: home and site take
    // their paths from it. Destruction runs the other way, so the service object goes before the
    // folder object it works in.
    TempDir t;
    DemoHome home{t.sub("home")};
    std::string site = t.sub("site");
    // Held by pointer so that start() can put a new process in place of a stopped one.
    std::unique_ptr<Service> svc;
    int port = 0;

    Running() {
        // A constructor can't use the ASSERT macros, which return from a void function, so a
        // failed "init" is recorded and construction goes on.
        EXPECT_EQ(run({kDemo, "init", "--home", home.dir}).code, 0);
        std::string data;
        // The bytes run through the alphabet, so a slice taken a little too early or late shows in
        // its text: byte 10 is 'k', and byte 990 is 'c' because 990 % 26 = 2.
        for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
        writeFile(site + "/data.bin", data);
        writeFile(site + "/sub dir/a b.txt", "spaced\n");
        writeFile(site + "/empty.txt", "");
        start();
    }
    void start() {
        // Port 0 lets the system choose a free port, so test runs don't compete for a fixed one.
        // The real number is what follows the last colon of the ready line: a line ending in
        // ":8443" gives 8443.
        svc = std::make_unique<Service>(
            std::vector<std::string>{kDemo, "serve", "--home", home.dir, "--site", site, "--port", "0"}, "listening on ");
        ASSERT_TRUE(svc->ready()) << svc->log();
        std::string line = svc->readyLine();
        port = std::stoi(line.substr(line.rfind(':') + 1));
    }
    std::unique_ptr<httplib::SSLClient> client() const {
        // The port is read when the client is made, so a client from before a restart can't be
        // used after it.
        auto c = std::make_unique<httplib::SSLClient>("localhost", port);
        c->set_ca_cert_path(home.caCert().c_str());
        // With verification on, a certificate that doesn't match "localhost" or the demo CA makes
        // the request fail outright instead of giving a status.
        c->enable_server_certificate_verification(true);
        return c;
    }
};

TEST(DemoService, ServesFilesWithRangeAnswers) {
    Running s;
    auto cp = s.client();
    auto& c = *cp;
    struct Case {
        const char* range;
        int status;
        std::string body;
        // Empty means the header must be absent, since httplib returns an empty string for a
        // missing header.
        const char* contentRange;
    };
    std::string data = readFile(s.site + "/data.bin");
    const Case cases[] = {
        {"", 200, data, ""},
        {"bytes=10-19", 206, data.substr(10, 10), "bytes 10-19/1000"},
        {"bytes=990-", 206, data.substr(990), "bytes 990-999/1000"},
        {"bytes=-3", 206, data.substr(997), "bytes 997-999/1000"},
        {"bytes=995-5000", 206, data.substr(995), "bytes 995-999/1000"},
        {"bytes=1000-", 416, "", "bytes */1000"},
        {"bytes=0-1,4-5", 200, data, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range);
        httplib::Headers h;
        // The rows with an empty range send no Range header at all, not an empty one.
        if (*k.range) h.emplace("Range", k.range);
        auto r = c.Get("/data.bin", h);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange);
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
    }
    // A range against a changed file (stale validator) gets the whole file.
    auto stale = c.Get("/data.bin", {{"Range", "bytes=10-19"}, {"If-Range", "\"old\""}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200);
    // The server's own ETag is sent back unchanged. The range is the same as in the stale request,
    // so the validator alone decides between 200 and 206.
    auto etag = c.Get("/data.bin")->get_header_value("ETag");
    auto fresh = c.Get("/data.bin", {{"Range", "bytes=10-19"}, {"If-Range", etag}});
    EXPECT_EQ(fresh->status, 206);

    auto spaced = c.Get("/sub%20dir/a%20b.txt");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->status, 200);
    EXPECT_EQ(spaced->body, "spaced\n");
    EXPECT_EQ(c.Get("/empty.txt")->status, 200);
    // HEAD must announce the length that GET would send, without sending the bytes.
    auto head = c.Head("/data.bin");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    EXPECT_TRUE(head->body.empty());

    // A missing file, a folder, and climbs out of the site, written plainly, percent-encoded and
    // through a subfolder. The home folder lies beside the site below t, so one step up would
    // reach it. The answer is the same 404 in each case.
    for (const char* path : {"/missing.json", "/sub%20dir", "/../home/ca.key", "/%2e%2e/home/ca.key", "/sub%20dir/../../home/ca.key"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
    EXPECT_NE(c.Get("/")->body.find("demo"), std::string::npos);
    EXPECT_EQ(s.svc->stop(), 0);
}

// The steps build on each other: the first registration creates the single account that the later
// registrations collide with, the logins use and the restart must preserve.
TEST(DemoService, RegistrationApiKeepsHashedAccountsAndAnswersThePage) {
    Running s;
    auto cp = s.client();
    auto& c = *cp;
    const httplib::Headers page = {{"Origin", "emberfield://app"}};
    // The lambda returns the response, so it can't use ASSERT_TRUE, which needs a void function.
    auto post = [&](const char* path, const std::string& body, const httplib::Headers& h) {
        auto r = c.Post(path, h, body, "application/json");
        EXPECT_TRUE(r);
        return r;
    };

    // A browser sends this preflight before a cross-origin POST with a JSON body, and goes on only
    // if the origin and the Content-Type header are both allowed.
    auto pre = c.Options("/api/register", {{"Origin", "emberfield://app"}, {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "emberfield://app");
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
    auto foreign = c.Options("/api/login", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(foreign->status, 403);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

    struct Reg {
        const char* body;
        bool success;
        const char* inText;
    };
    // Order matters: the first row stores Hero42, and the next two collide with its name and its
    // e-mail in another letter case. "Abc" can be used repeatedly because those rows are refused
    // and so never take the name.
    const Reg regs[] = {
        {R"({"username":"Hero42","email":"hero@example.com","password":"Secret9"})", true, "Hero42"},
        {R"({"username":"hero42","email":"other@example.com","password":"Secret9"})", false, "already taken"},
        {R"({"username":"Other","email":"HERO@example.com","password":"Secret9"})", false, "already exists"},
        {R"({"username":"ab","email":"ab@example.com","password":"Secret9"})", false, "3-16 alphanumeric"},
        {R"({"username":"Abc","email":"abc@example.com","password":"no spaces"})", false, "4-16 alphanumeric"},
        {R"({"username":"Abc","email":"not-an-email","password":"Secret9"})", false, "valid e-mail"},
        {R"({"username":"Abc"})", false, "fill in all fields"},
        {"not json", false, "not understood"},
    };
    for (const auto& r : regs) {
        SCOPED_TRACE(r.body);
        auto res = post("/api/register", r.body, page);
        EXPECT_EQ(res->body.find("class=\"success\"") != std::string::npos, r.success) << res->body;
        EXPECT_NE(res->body.find(r.inText), std::string::npos) << res->body;
        // Refusals need the CORS header as well, or the page could not read the reason.
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "emberfield://app");
    }

    struct Login {
        const char* body;
        bool ok;
    };
    // The username field takes the name or the e-mail address, and letter case is ignored in both
    // and in the password.
    const Login logins[] = {
        {R"({"username":"Hero42","password":"Secret9"})", true},
        {R"({"username":"hero@EXAMPLE.com","password":"Secret9"})", true},
        {R"({"username":"HERO42","password":"SECRET9"})", true},  // the game reads passwords in upper case
        {R"({"username":"Hero42","password":"Secret8"})", false},
        {R"({"username":"Nobody","password":"Secret9"})", false},
        {R"({"username":"","password":""})", false},
        {"<html>", false},
    };
    for (const auto& l : logins) {
        SCOPED_TRACE(l.body);
        auto res = post("/api/login", l.body, page);
        // Login answers in JSON, even to a body that is not JSON itself, whereas registration
        // answers with HTML text.
        auto j = json::parseWhole(res->body);
        ASSERT_TRUE(j) << res->body;
        EXPECT_EQ(json::field(*j, "ok")->get<bool>(), l.ok);
        if (!l.ok) {
            EXPECT_FALSE(json::field(*j, "error")->get<std::string>().empty());
        }
    }
    // The credentials are right, so the refusal can come from the origin alone.
    auto refused = post("/api/login", R"({"username":"Hero42","password":"Secret9"})", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(refused->status, 403);
    EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));

    // The store holds a password hash, never the password, and only its owner may read it.
    std::string store = readFile(s.home.accounts());
    EXPECT_EQ(store.find("Secret9"), std::string::npos);
    EXPECT_EQ(store.find("SECRET9"), std::string::npos);
    EXPECT_NE(store.find("$argon2id$"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(s.home.accounts().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Accounts outlive a restart.
    EXPECT_EQ(s.svc->stop(), 0);
    // The new process gets a new port, hence the second client. Its login carries no Origin header
    // and must still be answered, although originAllowed refuses an empty origin.
    s.start();
    auto c2 = s.client();
    auto again = c2->Post("/api/login", R"({"username":"Hero42","password":"Secret9"})", "application/json");
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("\"ok\":true"), std::string::npos) << again->body;
}

TEST(DemoService, ServeRefusesMissingMaterial) {
    TempDir t;
    auto r = run({kDemo, "serve", "--home", t.sub("nohome"), "--site", t.path(), "--port", "0"});
    // Code 1 reports that the work could not be done and the message names the command to run
    // first; the command line with a port above 65535 ends with 2.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ef-demo init"), std::string::npos) << r.err;
    EXPECT_EQ(run({kDemo, "serve", "--port", "99999"}).code, 2);
    EXPECT_EQ(run({kDemo, "--help"}).code, 0);
}

// No "init" runs here, so "publish" has to create the signing key in the new home itself. The
// second release goes over the first in the same site, and the manifest must then describe 1.1.0.
TEST(DemoContent, PublishesASignedDemoReleaseWithAddonsNewsAndWallpapers) {
    TempDir t;
    DemoHome home{t.sub("home")};
    writeFile(t.sub("emberfield"), "launcher build");
    for (const char* release : {"1.0.0", "1.1.0"}) {
        SCOPED_TRACE(release);
        auto r = run({kDemo, "publish", "--home", home.dir, "--release", release, "--launcher", t.sub("emberfield"),
                      "--launcher-version", "0.8.12"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(run({"minisign", "-V", "-p", home.minisignPub(), "-m", home.site() + "/manifest.json"}).code, 0);
    }
    Manifest m;
    ASSERT_TRUE(fromJson(*json::parseWhole(readFile(home.site() + "/manifest.json")), m));
    EXPECT_EQ(m.version, "1.1.0");
    EXPECT_TRUE(stdfs::exists(home.site() + "/Heronfold-Vyrn/Vyrn.exe"));
    EXPECT_EQ(run({"unzip", "-l", home.site() + "/full-game.zip", "Heronfold-Vyrn/Vyrn.exe"}).code, 0);
    ASSERT_EQ(m.addons.size(), 3u);
    bool suffixed = false, dependent = false;
    for (const auto& a : m.addons) {
        // The flags gather over all addons, so one match is enough: an archive ending in
        // "-main.zip" whose installed folder no longer has that suffix.
        suffixed |= a.path.find("-main.zip") != std::string::npos && a.folder.find("-main") == std::string::npos;
        dependent |= !a.dependencies.empty();
    }
    EXPECT_TRUE(suffixed);
    EXPECT_TRUE(dependent);

    std::ifstream names(std::string(EF_SOURCE_DIR) + "/config/wallpapers.txt");
    std::string name;
    int count = 0;
    while (std::getline(names, name)) {
        if (name.empty()) continue;
        ++count;
        std::string jpeg = readFile(home.site() + "/wallpapers/" + name);
        // These three bytes open a JPEG file.
        EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF") << name;
    }
    // Without this count an unreadable list would pass, since the loop would check nothing.
    EXPECT_EQ(count, 42);

    auto news = json::parseWhole(readFile(home.site() + "/news.json"));
    ASSERT_TRUE(news && news->size() >= 3);
    int withImage = 0;
    for (const auto& e : *news) {
        NewsItem n;
        ASSERT_TRUE(fromJson(e, n));
        EXPECT_FALSE(n.url.empty());
        if (!n.image.empty()) {
            ++withImage;
            // The image is a URL; the part after its last slash is looked up in the site's news
            // folder.
            EXPECT_TRUE(stdfs::exists(home.site() + "/news/" + n.image.substr(n.image.rfind('/') + 1))) << n.image;
        }
    }
    EXPECT_GE(withImage, 3);
    LauncherInfo info;
    ASSERT_TRUE(fromJson(*json::parseWhole(readFile(home.site() + "/launcher-info.json")), info));
    EXPECT_FALSE(info.newsBanner.empty());
    EXPECT_EQ(info.latestClientVersion, "1.1.0");
    EXPECT_NE(info.launcherDownloadUrl.find("emberfield-0.8.12-"), std::string::npos);
    // The last part of the download URL names the build below launcher/, and its signature must
    // verify with the same public key as the manifest.
    std::string build = home.site() + "/launcher/" + info.launcherDownloadUrl.substr(info.launcherDownloadUrl.rfind('/') + 1);
    EXPECT_EQ(run({"minisign", "-V", "-p", home.minisignPub(), "-m", build}).code, 0);
}

}  // namespace
}  // namespace ef::demo

namespace ef::demo {
namespace {

TEST(DemoGame, ShowsTheInstalledReleaseAndExitsWithZeroWhenClosed) {
    TempDir t;
    std::string exe = t.sub("Heronfold-Vyrn/Vyrn.exe");
    stdfs::create_directories(t.sub("Heronfold-Vyrn/Interface/AddOns/AtlasCompass"));
    // copy_file does not create parent folders, so the addon path above is made first, which also
    // creates the folder for the program.
    stdfs::copy_file(EF_VYRN_DEMO_EXE, exe);
    // No folder is passed on the command line, so the program has to find the release text and the
    // addons by itself.
    writeFile(t.sub("Heronfold-Vyrn/Data/release.txt"), "1.1.0 \"Ashen Tide\"\n");
    // -console keeps it off any display; it then runs until it is asked to stop.
    Service game({exe, "-console", "-windowed"}, "Running;");
    ASSERT_TRUE(game.ready()) << game.log();
    // The ready text is already out at this point, so the release, the arguments and the addons
    // are expected to be printed before it.
    std::string shown = game.log();
    EXPECT_NE(shown.find("1.1.0 \"Ashen Tide\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("[-console] [-windowed]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Addons: AtlasCompass"), std::string::npos) << shown;
    EXPECT_EQ(game.stop(), 0);
}

}  // namespace
}  // namespace ef::demo
