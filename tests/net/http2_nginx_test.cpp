// The transport's HTTP/2 path against a real HTTP/2 server (nginx on the loopback): pins, redirects, Range,
// resumed downloads and cancellation of one stream while another runs on the same connection.
// The Windows build runs them under wine, which starts the Linux nginx as it starts any Unix program.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>  // before <windows.h>, as the test server's header wants it
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "core/context.h"
#include "core/file.h"
#include "core/fsutil.h"
#ifdef _WIN32
#include "core/win32.h"
#endif
#include "gamefiles/download.h"
#include "gamefiles/sha256.h"
#include "net/http.h"
#include "net/pins.h"
#include "support/https_server.h"
#include "support/content.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
// The Unix name of a Windows path, from wine's own export; empty where there is no wine.
std::string unixPathOf(const std::string& path) {
    using ToUnix = char*(CDECL*)(const WCHAR*);
    // kernel32 is loaded in every process, so its module handle needs no load or release. The cast
    // goes through void* because GetProcAddress returns a generic function type that does not
    // match ToUnix. Outside wine the export is not found and toUnix is null, which the check below
    // turns into an empty result.
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    auto w = win32::toWide(path);
    if (!toUnix || !w) return "";
    char* u = toUnix(w->c_str());
    if (!u) return "";
    // Copied before the buffer goes: wine allocates the name on the process heap, so the caller
    // must hand it back with HeapFree, not free().
    std::string out(u);
    ::HeapFree(::GetProcessHeap(), 0, u);
    return out;
}
bool underWine() { return !unixPathOf("C:\\").empty(); }

// Runs a Unix program through wine, which starts it as its own process; wine gives no handle to wait on
// or end it, so nginx is ended by its pid file.
bool startUnixProgram(const std::string& exe, const std::string& args) {
    // Wine maps Z: to the Unix root, so "/usr/sbin/nginx" is opened as "Z:/usr/sbin/nginx". The
    // command line keeps the plain Unix name as its first word, and args follow as one string
    // already split by spaces.
    auto app = win32::toWide("Z:" + exe);
    auto cmd = win32::toWide(exe + " " + args);
    if (!app || !cmd) return false;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so it gets the mutable data() of cmd rather
    // than a constant string.
    if (!::CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    // Either handle can be null even after a successful start, so each is tested before it is
    // closed.
    if (pi.hThread) ::CloseHandle(pi.hThread);
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    return true;
}

// Winsock must be started before the first socket call of a process. There is no destructor to
// match, so it stays up until the process ends.
struct SocketsUp {
    SocketsUp() {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    }
};
// The static local runs the constructor on the first call only, so each socket helper can call
// this freely.
void socketsUp() { static SocketsUp up; }
using Sock = SOCKET;
void closeSock(Sock s) { ::closesocket(s); }
#else
void socketsUp() {}
using Sock = int;
void closeSock(Sock s) { ::close(s); }
#endif

// Gives the first candidate that exists, or an empty string, which SetUp turns into a failure. The
// result is the Unix path on both platforms: the Z: prefix serves only the probe here, and
// startUnixProgram adds its own.
std::string findNginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
#ifdef _WIN32
        if (fs::entryExists(std::string("Z:") + p)) return p;
#else
        if (::access(p, X_OK) == 0) return p;
#endif
    }
    return "";
}

// A folder's name as nginx (a Unix program) reads it.
std::string nginxPath(const std::string& path) {
#ifdef _WIN32
    return unixPathOf(path);
#else
    return path;
#endif
}

// Adds one extension from its text form, such as "critical,CA:FALSE". The context has no
// configuration database, so value must be complete in itself. A failed ASSERT leaves only this
// function; ASSERT_NO_FATAL_FAILURE around makeLeaf in SetUp is what stops the test.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    // The certificate stores its own duplicate, at the end of the list for -1, so ext is still
    // owned here and freed next.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Runs write on a memory BIO and returns what it wrote. The data pointer leads into the BIO's own
// buffer, so the string is copied out before BIO_free.
template <typename F>
std::string pemOf(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// A leaf for "localhost" issued by the test intermediate: chain PEM (leaf, intermediate), key PEM and pin.
struct Leaf {
    std::string chainPem, keyPem, pin;
};
// Fills an out parameter instead of returning a Leaf because the ASSERT macros need a function
// that returns void.
void makeLeaf(Leaf& out) {
    const auto& pki = test::TestPki::get();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* x = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    // Valid from an hour before now until a day after, so the certificate already holds at the
    // first handshake.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Must equal the intermediate's subject name exactly, or the client cannot link the leaf to it
    // when it builds the chain.
    X509_set_issuer_name(x, X509_get_subject_name(pki.intermediate));
    addExt(x, pki.intermediate, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, pki.intermediate, NID_ext_key_usage, "serverAuth");
    // The host name is checked against these entries, and the tests' URLs use "localhost".
    addExt(x, pki.intermediate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Signing comes last because the signature covers every field and extension set above; a
    // change after it would invalidate the certificate. X509_sign returns the signature's length,
    // or 0 on failure.
    ASSERT_TRUE(X509_sign(x, pki.intermediateKey, EVP_sha256()));
    // nginx wants the leaf first and its issuer after it. The root is not in the chain: the client
    // gets it through extraCaPem in configure.
    out.chainPem = pemOf([&](BIO* b) { PEM_write_bio_X509(b, x); }) + pki.intermediatePem;
    out.keyPem = pemOf([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    out.pin = net::spkiPinOf(x);
    X509_free(x);
    EVP_PKEY_free(key);
}

int freePort() {
    socketsUp();
    Sock fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, which asks the system to choose a free port at bind; getsockname then
    // writes the chosen one into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closed before returning so that nginx can bind the port itself.
    closeSock(fd);
    return ntohs(a.sin_port);
}

// Tries a bare TCP connection, with no TLS handshake, and drops it at once: true means only that
// something listens on the port.
bool accepts(int port) {
    socketsUp();
    Sock fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSock(fd);
    return ok;
}

using test::writeFile;

std::string sha256Hex(const std::string& data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.hexDigest();
}

// Each test gets its own nginx with a fresh folder, certificate and port. SetUp writes
// certificate, content and configuration before it starts the server, waits until the port
// accepts, and only then points the client at it; TearDown stops the server and resets the client.
class Http2Nginx : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        if (!underWine()) GTEST_SKIP() << "nginx is a Linux program: on Windows these tests run only under wine";
#endif
        std::string nginx = findNginx();
        ASSERT_FALSE(nginx.empty()) << "nginx is not installed: these tests need it (scripts/deps.sh installs nginx-light)";
        ASSERT_NO_FATAL_FAILURE(makeLeaf(leaf));
        ASSERT_TRUE(fs::mkdirAll(dir.sub("www")));
        ASSERT_TRUE(fs::mkdirAll(dir.sub("tmp")));
        writeFile(dir.sub("leaf.pem"), leaf.chainPem);
        writeFile(dir.sub("leaf.key"), leaf.keyPem);
        small = test::pseudoRandomBytes(300 * 1024 + 11, 1);
        // 25,165,824 bytes. At the 256 KiB per second that /slow.bin is limited to, the whole body
        // takes about 96 seconds, which leaves ample time to cancel it midway.
        big = test::pseudoRandomBytes(24u << 20, 2);
        writeFile(dir.sub("www/small.bin"), small);
        writeFile(dir.sub("www/big.bin"), big);
        // Chosen before the configuration is built, because both the listen line and the /to-plain
        // redirect contain it.
        port = freePort();
        // Every path in the configuration is the one nginx reads.
        const std::string d = nginxPath(dir.path());
        // With an empty prefix the paths below would turn into "/www" or "/nginx.conf" at the root
        // of the file system.
        ASSERT_FALSE(d.empty());
        const std::string root = d + "/www";
        // In the foreground and without a master, nginx is one process, so the pid that is started
        // is the one that serves and the one to end. All temporary paths lie in the test's folder,
        // so it needs no rights to the system's. X-Protocol tells the client which protocol the
        // server saw.
        std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                           "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                           // One line per request: which connection carried it, and over which protocol.
                           "  log_format conn '$connection $server_protocol $request_uri';\n"
                           "  access_log " + d + "/access.log conn;\n"
                           "  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n"
                           "  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n"
                           "  scgi_temp_path " + d + "/tmp;\n  types { application/octet-stream bin; }\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
                           "    server_name localhost;\n    ssl_certificate " + d + "/leaf.pem;\n"
                           "    ssl_certificate_key " + d + "/leaf.key;\n    root " + root + ";\n"
                           "    add_header X-Protocol $server_protocol always;\n"
                           "    location = /to-small { return 302 /small.bin; }\n"
                           "    location = /to-plain { return 302 http://localhost:" + std::to_string(port) + "/small.bin; }\n"
                           // A body that trickles, for cancelling a transfer in the middle.
                           "    location = /slow.bin { alias " + root + "/big.bin; limit_rate 256k; }\n"
                           "  }\n}\n";
        writeFile(dir.sub("nginx.conf"), conf);
#ifdef _WIN32
        started = startUnixProgram(nginx, "-p " + d + " -c " + d + "/nginx.conf -e " + d + "/error.log");
        ASSERT_TRUE(started) << "wine did not start " << nginx;
        // Up to 1000 rounds of 10 ms, about ten seconds; the ASSERT after the branches decides
        // whether it was enough.
        for (int i = 0; i < 1000 && !accepts(port); ++i) std::this_thread::sleep_for(10ms);
#else
        pid = ::fork();
        // The child either becomes nginx or leaves through _exit, so it never runs on into the
        // test code or the parent's exit handlers. The -e option gives nginx its error log before
        // it has read the configuration.
        if (pid == 0) {
            ::execl(nginx.c_str(), "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
                    (d + "/error.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 1000 && !accepts(port); ++i) {
            int status = 0;
            // WNOHANG returns 0 while the child runs. If nginx ends early, for instance over a bad
            // configuration, the test fails at once with its log instead of using up the wait.
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "nginx exited; its log: " << readLog();
            std::this_thread::sleep_for(10ms);
        }
#endif
        ASSERT_TRUE(accepts(port)) << "nginx does not listen; its log: " << readLog();
        // Needs the final port, which goes into the resolve entry. With no pins given, only the
        // certificate chain is checked.
        configure({});
    }
    void TearDown() override {
#ifdef _WIN32
        // nginx writes its pid file once it runs and removes it when it ends.
        const std::string pidFile = dir.sub("nginx.pid");
        // TearDown also runs after a skipped or failed SetUp; started is then false and the wait
        // is passed over.
        for (int i = 0; started && i < 1000 && !fs::entryExists(pidFile); ++i) std::this_thread::sleep_for(10ms);
        std::string pid = test::readFile(pidFile);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
        // The pid belongs to the Unix side, so the signal is sent by a Unix program. The file's
        // disappearance stands in for waiting on the process.
        if (!pid.empty() && startUnixProgram("/bin/kill", "-TERM " + pid))
            for (int i = 0; i < 1000 && fs::entryExists(pidFile); ++i) std::this_thread::sleep_for(10ms);
#else
        // The guard matters: pid is -1 when SetUp stopped before the fork or the fork failed, and
        // kill(-1) would signal every process the user may signal. The blocking waitpid reaps
        // nginx, so it no longer writes into the folder afterwards.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
#endif
        // The transport's configuration outlives the fixture; without this reset the test CA, the
        // resolve entry and the pins would carry over to later tests in the process.
        net::configureTransport({});
    }
    std::string readLog() { return test::readFile(dir.sub("error.log")); }
    // The access log's requests for `uri`, as (connection, protocol); nginx writes a line as a request ends.
    std::vector<std::pair<std::string, std::string>> logged(const std::string& uri) {
        // The three fields follow log_format conn: the line "7 HTTP/2.0 /slow.bin" gives ("7",
        // "HTTP/2.0") for "/slow.bin". The path must match exactly, and a last line with fewer
        // than three fields is left out.
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(test::readFile(dir.sub("access.log")));
        std::string conn, proto, path;
        while (in >> conn >> proto >> path)
            if (path == uri) out.emplace_back(conn, proto);
        return out;
    }
    void configure(std::vector<std::string> pins) {
        net::TransportConfig c;
        c.extraCaPem = test::TestPki::get().caPem;
        c.resolve.push_back("localhost:" + std::to_string(port) + ":127.0.0.1");
        if (!pins.empty()) c.pins["localhost"] = std::move(pins);
        net::configureTransport(c);
    }
    std::string url(const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }

    // Collects the body chunk by chunk and, if asked, copies the response head out. On failure
    // only the error is returned and the bytes received so far are dropped.
    Result<std::string> get(const std::string& path, net::ResponseHead* head = nullptr,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
        net::Request req;
        req.url = url(path);
        req.headers = std::move(headers);
        std::string body;
        auto r = net::send(
            net::httpClient, req,
            [&](const net::ResponseHead& h) -> Status {
                if (head) *head = h;
                return {};
            },
            [&](const char* d, size_t n) -> Status {
                body.append(d, n);
                return {};
            });
        if (!r) return fail(r.error());
        return body;
    }

    test::TempDir dir;
    Leaf leaf;
    std::string small, big;
    int port = 0;
#ifdef _WIN32
    bool started = false;
#else
    // Stays -1 until the fork, which tells TearDown that there is nothing to end.
    pid_t pid = -1;
#endif
};

TEST_F(Http2Nginx, PinsAreCheckedOnHttp2Connections) {
    struct Case {
        const char* name;
        bool pinned;
        bool wantOk;
    } cases[] = {{"the leaf's pin", true, true}, {"no pin of this chain", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The CA's pin with one character added equals no certificate's pin. This case runs second
        // against the same port, so a connection kept from the first case and reused without the
        // new pins would show up as a wrong success.
        configure({c.pinned ? leaf.pin : test::TestPki::get().caPin + "x"});
        net::ResponseHead head;
        auto r = get("/small.bin", &head);
        if (c.wantOk) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(head.header("x-protocol"), "HTTP/2.0");
            // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KB of binary data.
            EXPECT_TRUE(*r == small);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message().find("presented no pinned certificate"), std::string::npos)
                << r.error().message();
        }
    }
}

TEST_F(Http2Nginx, RedirectsFollowThePolicy) {
    net::ResponseHead head;
    auto r = get("/to-small", &head);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r == small);
    // The final URL shows that the head belongs to the redirect's target and not to the 302
    // itself.
    EXPECT_EQ(head.finalUrl, url("/small.bin"));
    EXPECT_EQ(head.header("x-protocol"), "HTTP/2.0");

    // The target is plain http on the same port. Kind and message are both checked, because a
    // client that followed the redirect could also fail, but for another reason.
    auto down = get("/to-plain");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().is(ErrorKind::Redirect)) << down.error().message();
    EXPECT_NE(down.error().message().find("scheme downgrade"), std::string::npos) << down.error().message();
}

TEST_F(Http2Nginx, RangesAndResumedDownloads) {
    net::ResponseHead head;
    auto r = get("/small.bin", &head, {{"Range", "bytes=1000-"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("x-protocol"), "HTTP/2.0");
    // Offsets count from 0, so "bytes=1000-" leaves out the first 1000 bytes: 306,211 of the
    // 307,211 remain. The 206 above shows that the server did the cutting.
    EXPECT_TRUE(*r == small.substr(1000));

    // A download that finds the part an interrupted download of the same file left (its bytes and the record of
    // what they belong to) continues it, and the digest covers the whole file.
    std::string dest = dir.sub("out/big.bin");
    // 5,000,000 of the 25,165,824 bytes are already there, so 20,165,824 are left to fetch.
    writeFile(dest, big.substr(0, 5'000'000));
    // URL, digest and size are the same as in the download call below, which is what ties the part
    // to that file.
    recordPartialDownload(dest, url("/big.bin"), sha256Hex(big), static_cast<int64_t>(big.size()));
    ef::AttemptInfo info;
    auto d = downloadFileOnce(Context::background(), nullptr, url("/big.bin"), dest, sha256Hex(big),
                              static_cast<int64_t>(big.size()), &info);
    ASSERT_TRUE(d) << d.error().message();
    // A fresh download of the whole file would pass the content checks below as well; only this
    // flag shows that the part was used.
    EXPECT_TRUE(info.resumed);
    std::string got = test::readFile(dest);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

// Both transfers run on the pooled HTTP/2 connection: cancelling one stream leaves the other whole, and the bytes
// received before the cancel are on disk for the next attempt.
TEST_F(Http2Nginx, CancellingOneStreamLeavesTheOtherWhole) {
    std::string slowDest = dir.sub("slow.bin");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::atomic<bool> done{false};
    // Written by the thread and read only after join, so it needs no lock.
    Status slowResult;
    // The context is copied into the closure by an init capture, since a structured binding cannot
    // be captured by its plain name in C++17.
    std::thread slow([&, ctx = ctx] {
        slowResult = downloadFileOnce(ctx, nullptr, url("/slow.bin"), slowDest, sha256Hex(big),
                                      static_cast<int64_t>(big.size()));
        done = true;
    });
    // Wait until the slow transfer has written something.
    auto written = [&] { return fs::fileSize(slowDest).value_or(0); };
    // At most 30 seconds. A file that does not exist yet counts as 0 bytes, so the second download
    // starts only once the first is really under way.
    for (int i = 0; i < 3000 && written() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(written(), 0) << "the slow download wrote nothing";

    std::string fastDest = dir.sub("fast.bin");
    auto fast = downloadFileOnce(Context::background(), nullptr, url("/big.bin"), fastDest, sha256Hex(big),
                                 static_cast<int64_t>(big.size()));
    // Cancel and join come before any check of fast: an ASSERT that returned earlier would destroy
    // a thread still joinable, which ends the whole process.
    cancel();
    slow.join();
    ASSERT_TRUE(fast) << fast.error().message();
    ASSERT_FALSE(slowResult);
    EXPECT_TRUE(slowResult.error().is(ErrorKind::Cancelled)) << slowResult.error().message();
    std::string part = test::readFile(slowDest);
    EXPECT_GT(part.size(), 0u);
    // Shorter than the whole body proves that the cancel met a running transfer, not a finished
    // one.
    EXPECT_LT(part.size(), big.size());
    EXPECT_TRUE(part == big.substr(0, part.size())) << "the partial file is not the start of the body";

    // nginx's own account: both requests came over HTTP/2 on one connection. A request's line is written when
    // it ends; the cancelled one's, at the latest when its connection closes.
    net::closeIdleConnections();
    // Reads the log afresh each round, for up to a minute. Only the cancelled request is waited
    // for; the other ended before the cancel.
    for (int i = 0; i < 6000 && logged("/slow.bin").empty(); ++i) std::this_thread::sleep_for(10ms);
    auto slowSeen = logged("/slow.bin");
    auto fastSeen = logged("/big.bin");
    // Exactly one line for each path also shows that neither download was quietly retried with a
    // second request.
    ASSERT_EQ(slowSeen.size(), 1u) << test::readFile(dir.sub("access.log"));
    ASSERT_EQ(fastSeen.size(), 1u) << test::readFile(dir.sub("access.log"));
    EXPECT_EQ(slowSeen[0].second, "HTTP/2.0");
    EXPECT_EQ(fastSeen[0].second, "HTTP/2.0");
    // The first field is nginx's own number for the connection, so equal values mean that the two
    // requests shared one.
    EXPECT_EQ(slowSeen[0].first, fastSeen[0].first) << "the two streams came over different connections";
}

}  // namespace
