// The transport against a real local HTTPS server: statuses, bodies, redirects, limits, cancellation.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#if EF_HAS_ADDONS
#include "addons/addons.h"
#endif
#include "net/http.h"
#include "support/https_server.h"

using namespace ef;
using namespace std::chrono_literals;

namespace {

void text(httplib::Response& res, const std::string& body, const char* type = "application/json") {
    res.set_content(body, type);
}

void redirectTo(httplib::Response& res, const std::string& to, int status = 302) {
    res.status = status;
    res.set_header("Location", to);
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { text(res, "{\"a\":1}"); });
        srv.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            if (res.status != 204) text(res, "{\"status\":true}");
        });
        srv.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { text(res, ""); });
        // 200 KB of an answer nested 100,000 deep.
        srv.server().Get("/deep", [](const httplib::Request&, httplib::Response& res) {
            text(res, std::string(100000, '[') + std::string(100000, ']'));
        });
        srv.server().Get("/trailing", [](const httplib::Request&, httplib::Response& res) {
            text(res, "{\"a\":[1,2,{\"b\":\"}\"}]} and then some other text");
        });
        srv.server().Get("/two-values", [](const httplib::Request&, httplib::Response& res) { text(res, "[1] [2]"); });
        // Redirect chain: /hop/N redirects to /hop/N-1, /hop/0 answers.
        srv.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) return text(res, "\"arrived\"");
            redirectTo(res, "/hop/" + std::to_string(n - 1));
        });
        srv.server().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
            redirectTo(res, req.get_param_value("u"), req.has_param("s") ? std::stoi(req.get_param_value("s")) : 302);
        });
        srv.server().Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Range-Seen", req.get_header_value("Range"));
            res.set_header("X-Agent-Seen", req.get_header_value("User-Agent"));
            text(res, "ok", "text/plain");
        });
        srv.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes, sends 10, then drops the connection.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write("0123456789", 10);
                                         return true;
                                     });
        });
        // Never ends by itself: a byte every two seconds until the test ends.
        srv.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            ++slowRequests;
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 100 && !stopSlow; ++i) std::this_thread::sleep_for(20ms);
                sink.write("x", 1);
                return !stopSlow.load();
            });
        });
        srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string body(5 * 1024 * 1024 + 17, '\0');
            for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
            text(res, body, "application/octet-stream");
        });
        // Announces ten bytes and sends a whole second answer after them on the kept-alive connection.
        srv.server().Get("/overrun", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(10, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                std::string s = "0123456789HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!";
                sink.write(s.data(), s.size());
                return true;
            });
        });
        // A refused status whose body breaks off, and one whose body trickles on.
        srv.server().Get("/refused-broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content_provider(1000, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                sink.write("<html>", 6);
                return true;
            });
        });
        srv.server().Get(R"(/api/repos/[^/]+/[^/]+)", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content_provider(500, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                sink.write("{\"message\":", 11);
                return true;
            });
        });
        srv.server().Get("/refused-slow", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            trickle(res, "<html>");
        });
        // A complete JSON value, then white space that keeps coming.
        srv.server().Get(R"(/value-then-stall/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string which = req.matches[1];
            trickle(res, which == "object" ? "{\"a\":[1,\"]\"]}" : which == "string" ? "\"s\"" : "123");
        });
        // Announces far more than any memory could hold.
        srv.server().Get("/huge-length", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(size_t(1) << 50, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                sink.write("[1,", 3);
                return true;
            });
        });
        // A body past the document limit, streamed without an announced length.
        srv.server().Get("/too-long", [](const httplib::Request&, httplib::Response& res) {
            auto block = std::make_shared<std::string>(1 << 20, ' ');
            (*block)[0] = '[';
            res.set_chunked_content_provider("application/octet-stream", [block](size_t offset, httplib::DataSink& sink) {
                if (offset > 40u * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                sink.write(block->data() + (offset == 0 ? 0 : 1), block->size() - (offset == 0 ? 0 : 1));
                return true;
            });
        });
        srv.start();
        net::configureTransport(srv.transportConfig());
    }
    // Sends `first`, then a line break every 50 ms until the client goes away or the test ends.
    void trickle(httplib::Response& res, std::string first) {
        // Not a type the server compresses: a compressor would hold the bytes back.
        res.set_chunked_content_provider("application/octet-stream", [this, first](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(first.data(), first.size());
            std::this_thread::sleep_for(50ms);
            return !stopSlow && sink.write("\n", 1);
        });
    }
    void TearDown() override {
        stopSlow = true;
        srv.stop();
    }

    test::HttpsServer srv;
    std::atomic<bool> stopSlow{false};
    std::atomic<int> slowRequests{0};
};

Result<std::string> getBody(const std::string& url, net::ClientSettings client = net::httpClient,
                            Context ctx = Context::background(), net::ResponseHead* headOut = nullptr,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.url = url;
    req.ctx = ctx;
    req.headers = std::move(headers);
    std::string body;
    auto r = net::send(
        client, req,
        [&](const net::ResponseHead& h) -> Status {
            if (headOut) *headOut = h;
            return {};
        },
        [&](const char* d, size_t n) -> Status {
            body.append(d, n);
            return {};
        });
    if (!r) return fail(r.error());
    return body;
}

}  // namespace

TEST_F(Transport, StatusesOtherThan200AreHttpErrors) {
    for (int status : {204, 206, 301, 404, 500, 503}) {
        SCOPED_TRACE(status);
        std::string url = srv.url("/status/" + std::to_string(status));
        Json j;
        auto r = net::getJSON(net::httpClient, url, j);
        ASSERT_FALSE(r);
        const Error* h = r.error().find(ErrorKind::Http);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->status, status);
        EXPECT_EQ(h->op, url);
        EXPECT_EQ(r.error().message(), "HTTP " + std::to_string(status) + " from " + url);

        auto b = net::fetchBytes(net::httpClient, url);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message(), "HTTP " + std::to_string(status) + " from " + url);
    }
    auto ok = net::fetchBytes(net::httpClient, srv.url("/status/200"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, "{\"status\":true}");
}

TEST_F(Transport, GetJsonReadsTheFirstValueOnly) {
    Json j;
    ASSERT_TRUE(net::getJSON(net::httpClient, srv.url("/trailing"), j));
    EXPECT_EQ(j["a"][2]["b"], "}");
    ASSERT_TRUE(net::getJSON(net::httpClient, srv.url("/two-values"), j));
    EXPECT_EQ(j, Json::array({1}));

    auto r = net::getJSON(net::httpClient, srv.url("/empty"), j);
    ASSERT_FALSE(r);
    std::string prefix = "invalid JSON from " + srv.url("/empty") + ": ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().message(), prefix + r.error().cause()->message());

    // An answer nested deeper than any document is refused before a tree is built (copying one that deep
    // would overflow the stack).
    r = net::getJSON(net::httpClient, srv.url("/deep"), j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid JSON from " + srv.url("/deep") + ": json: nesting deeper than 256 levels");

    // A decoder's type error is reported the same way.
    r = net::getJSON(net::httpClient, srv.url("/ok"), [](const Json&) -> Status { return fail(Error("wrong type")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid JSON from " + srv.url("/ok") + ": wrong type");
}

TEST_F(Transport, FiveRedirectsAreFollowedTheSixthIsRefused) {
    auto five = getBody(srv.url("/hop/5"));
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(*five, "\"arrived\"");

    std::string first = srv.url("/hop/6");
    auto six = getBody(first);
    ASSERT_FALSE(six);
    const Error* re = six.error().find(ErrorKind::Redirect);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->message(), "too many redirects following " + first + " (cap 5)");
    EXPECT_EQ(re->reason, re->message());
    // The client's wording names the method and the target ahead of the policy's message.
    EXPECT_EQ(six.error().message(), "GET \"" + srv.url("/hop/0") + "\": " + re->message());
}

TEST_F(Transport, RedirectHostAndSchemeRules) {
    test::HttpsServer plain(test::plainHttp());
    plain.server().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
        redirectTo(res, "https://127.0.0.1:" + std::to_string(srv.port()) + "/ok");
    });
    plain.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { text(res, "plain"); });
    plain.start();

    std::string port = std::to_string(srv.port());
    std::string auth = "localhost:" + port;
    struct Case {
        std::string target;  // redirect target of the first request
        std::string refusal;  // "" = followed
    } cases[] = {
        {"https://LOCALHOST:" + port + "/ok", ""},
        {"/ok", ""},
        {"https://127.0.0.1:" + port + "/ok",
         "redirect from " + auth + " to 127.0.0.1:" + port + " refused: cross-host redirects are not followed"},
        {"https://sub.localhost:" + port + "/ok",
         "redirect from " + auth + " to sub.localhost:" + port + " refused: cross-host redirects are not followed"},
        {"http://localhost:" + std::to_string(plain.port()) + "/ok",
         "redirect from " + auth + " to http localhost:" + std::to_string(plain.port()) + " refused: scheme downgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = getBody(srv.url("/to?u=" + httplib::detail::encode_query_param(c.target)));
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, "{\"a\":1}");
        } else {
            ASSERT_FALSE(r);
            const Error* re = r.error().find(ErrorKind::Redirect);
            ASSERT_NE(re, nullptr) << r.error().message();
            EXPECT_EQ(re->message(), c.refusal);
            EXPECT_NE(r.error().message().find(c.refusal), std::string::npos);
        }
    }

    // Plain http to a local server may move up to https on the same host.
    auto up = getBody(plain.url("/up"));
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(*up, "{\"a\":1}");
}

TEST_F(Transport, GithubFamilyMembersMayLeadToEachOther) {
    test::HttpsServer::Options o;
    o.dnsNames = {"gh-web.test", "gh-code.test", "gh-raw.test", "elsewhere.test"};
    test::HttpsServer gh(o);
    std::string port;
    gh.server().Get("/repo", [&](const httplib::Request&, httplib::Response& res) {
        redirectTo(res, "https://gh-code.test:" + port + "/archive");
    });
    gh.server().Get("/archive", [&](const httplib::Request&, httplib::Response& res) {
        redirectTo(res, "https://gh-raw.test:" + port + "/file");
    });
    gh.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { text(res, "zip"); });
    gh.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        redirectTo(res, "https://elsewhere.test:" + port + "/file");
    });
    gh.start();
    port = std::to_string(gh.port());
    auto cfg = gh.transportConfig();
    cfg.githubHosts = {"gh-web.test", "gh-code.test", "gh-raw.test"};
    net::configureTransport(cfg);

    auto r = getBody(gh.urlAs("gh-web.test", "/repo"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "zip");

    auto out = getBody(gh.urlAs("gh-raw.test", "/away"));
    ASSERT_FALSE(out);
    const Error* re = out.error().find(ErrorKind::Redirect);
    ASSERT_NE(re, nullptr) << out.error().message();
    EXPECT_EQ(re->message(), "redirect from gh-raw.test:" + port + " to elsewhere.test:" + port +
                                 " refused: outside the GitHub host family");
}

TEST_F(Transport, HeadersGoOutAndComeBack) {
    net::ResponseHead head;
    auto r = getBody(srv.url("/echo-headers"), net::httpClient, Context::background(), &head, {{"Range", "bytes=1-"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "k");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("x-range-seen"), "bytes=1-");
    EXPECT_NE(head.header("x-agent-seen"), "");
    EXPECT_EQ(head.contentLength, 1);
    EXPECT_EQ(head.header("content-range"), "bytes 1-1/2");
    EXPECT_EQ(head.finalUrl, srv.url("/echo-headers"));
    EXPECT_EQ(head.header("no-such-header"), "");

    // The final URL of a redirected exchange.
    ASSERT_TRUE(getBody(srv.url("/hop/2"), net::httpClient, Context::background(), &head));
    EXPECT_EQ(head.finalUrl, srv.url("/hop/0"));
}

TEST_F(Transport, ABodyCutShortIsAnError) {
    auto r = getBody(srv.url("/short"));
    ASSERT_FALSE(r);
    auto b = net::fetchBytes(net::httpClient, srv.url("/short"));
    ASSERT_FALSE(b);
}

TEST_F(Transport, CallbackErrorsComeBackUnchanged) {
    net::Request req;
    req.url = srv.url("/big");
    auto r = net::send(
        net::httpClient, req, [](const net::ResponseHead&) -> Status { return {}; },
        [](const char*, size_t) -> Status { return fail(Error("disk full")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk full");

    auto h = net::send(
        net::httpClient, req, [](const net::ResponseHead&) -> Status { return fail(httpError(418, "x")); },
        [](const char*, size_t) -> Status { return {}; });
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "HTTP 418 from x");
}

TEST_F(Transport, LargeBodyToASlowReaderArrivesWhole) {
    net::Request req;
    req.url = srv.url("/big");
    std::string body;
    auto r = net::send(
        net::httpClient, req, [](const net::ResponseHead&) -> Status { return {}; },
        [&](const char* d, size_t n) -> Status {
            if (body.size() < 3 * 1024 * 1024) std::this_thread::sleep_for(1ms);  // makes the transfer pause
            body.append(d, n);
            return {};
        });
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(body.size(), 5u * 1024 * 1024 + 17);
    for (size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
}

TEST_F(Transport, CancellationStopsARequestInFlight) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // /slow never ends by itself, and the download client has no time limit: only the cancel ends this.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return getBody(srv.url("/slow"), net::downloadClient, ctx); });
    for (int i = 0; i < 6000 && slowRequests == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slowRequests, 1) << "the request did not reach the server";
    cancel();
    bool ended = pending.wait_for(60s) == std::future_status::ready;
    if (!ended) stopSlow = true;  // lets the body end, so that the request can return
    ASSERT_TRUE(ended) << "the request went on after the cancel";
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();

    // A request whose context is already cancelled does not start.
    auto again = getBody(srv.url("/ok"), net::httpClient, ctx);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::Cancelled));
}

TEST_F(Transport, TheClientTimeLimitCoversTheWholeExchange) {
    auto r = getBody(srv.url("/slow"), net::ClientSettings{400ms});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message();
}

TEST_F(Transport, ConnectionErrorsNameTheRequest) {
    // A port with nothing listening.
    test::HttpsServer gone;
    std::string url = gone.url("/x");
    gone.stop();
    auto r = net::fetchBytes(net::httpClient, url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("GET \"" + url + "\": ", 0), 0u) << r.error().message();

    auto bad = net::fetchBytes(net::httpClient, "not a url");
    ASSERT_FALSE(bad);
}

TEST_F(Transport, ManyThreadsShareThePool) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto r = net::fetchBytes(net::httpClient, srv.url("/ok"));
                if (r && *r == "{\"a\":1}") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 80);
    // Connections are reused: far fewer handshakes than requests.
    EXPECT_LE(srv.handshakes(), 8);
}

TEST_F(Transport, EveryNewConnectionMakesAFullHandshake) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(net::fetchBytes(net::httpClient, srv.url("/ok")));
        net::closeIdleConnections();
    }
    EXPECT_EQ(srv.handshakes(), 3);
    EXPECT_EQ(srv.resumedHandshakes(), 0);
}

// An answer that runs past its Content-Length leaves the excess on the connection; the next request must
// not read it as its own answer.
TEST_F(Transport, AnAnswerPastItsLengthNeverReachesTheNextRequest) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto over = net::fetchBytes(net::httpClient, srv.url("/overrun"));
        ASSERT_TRUE(over) << over.error().message();
        EXPECT_EQ(*over, "0123456789");
        auto next = net::fetchBytes(net::httpClient, srv.url("/ok"));
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(*next, "{\"a\":1}");
    }
    // Ordinary answers still share one connection.
    net::closeIdleConnections();
    long before = srv.handshakes();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net::fetchBytes(net::httpClient, srv.url("/ok")));
    EXPECT_EQ(srv.handshakes(), before + 1);
}

// A refused status is the answer as soon as the headers are in, whatever the body does afterwards. The
// time limit is short so that a wait for the body shows as a time-out rather than a slow test.
TEST_F(Transport, ARefusedStatusIsReportedWhateverTheBodyDoes) {
    net::ClientSettings shortLimit{3s};
    for (const char* path : {"/refused-broken", "/refused-slow"}) {
        SCOPED_TRACE(path);
        std::string url = srv.url(path);
        int status = std::string(path) == "/refused-broken" ? 404 : 503;
        std::string want = "HTTP " + std::to_string(status) + " from " + url;

        Json j;
        auto r = net::getJSON(shortLimit, url, j);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
        const Error* h = r.error().find(ErrorKind::Http);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->status, status);

        auto b = net::fetchBytes(shortLimit, url);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message(), want);
    }
    // The connection is not left in a state that hurts the next request.
    auto ok = net::fetchBytes(net::httpClient, srv.url("/ok"));
    ASSERT_TRUE(ok) << ok.error().message();
}

// An addon link to a repository that GitHub does not know keeps its own message when the 404's body breaks.
TEST_F(Transport, AMissingRepositoryStaysNotFoundWhenTheBodyBreaks) {
#if !EF_HAS_ADDONS
    GTEST_SKIP() << "this build has no addons";
#else
    auto get = [](const std::string& url, Json& out) { return net::getJSON(net::httpClient, url, out); };
    auto r = addons::resolveGitHubArchive(get, "https://github.com/someone/gone", srv.url("/api"), "github.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "repository someone/gone was not found on GitHub");
#endif
}

// getJSON reads one value and stops: a server that stalls after it does not make the call wait.
TEST_F(Transport, GetJsonStopsAfterTheFirstValue) {
    net::ClientSettings shortLimit{3s};
    struct Case {
        const char* which;
        Json want;
    } cases[] = {{"object", Json{{"a", Json::array({1, "]"})}}}, {"string", "s"}, {"number", 123}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        Json j;
        auto r = net::getJSON(shortLimit, srv.url(std::string("/value-then-stall/") + c.which), j);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(j, c.want);
    }

    // A value that ends where the announced body ends leaves the connection fit for the next request.
    net::closeIdleConnections();
    long before = srv.handshakes();
    Json j;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net::getJSON(net::httpClient, srv.url("/ok"), j));
    EXPECT_EQ(srv.handshakes(), before + 1);
}

// An announced length is never taken as a size to allocate, and documents have a size limit.
TEST_F(Transport, DocumentsHaveASizeLimit) {
    // Time enough for the 32 MiB on a slow machine: the size limit must be what stops the transfer.
    net::ClientSettings patient{120s};
    for (const char* path : {"/huge-length", "/too-long"}) {
        SCOPED_TRACE(path);
        std::string url = srv.url(path);
        std::string want = "document at " + url + " is larger than the limit of 33554432 bytes";
        auto b = net::fetchBytes(patient, url);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message(), want);
        Json j;
        auto r = net::getJSON(patient, url, j);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
    }
}

// Idle connections stay in the pool however few requests run at the moment they come back: a second burst
// as wide as the first needs no new handshake.
TEST_F(Transport, IdleConnectionsStayPooledWhenTheLoadDrops) {
    constexpr int kWidth = 8;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0, released = -1, barrier = 0;
    test::HttpsServer pool;
    pool.server().Get(R"(/gate/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        int k = std::stoi(req.matches[1]);
        std::unique_lock lk(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lk, 20s, [&] { return released >= k; });
        text(res, "1");
    });
    pool.server().Get("/barrier", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lk(mu);
        ++barrier;
        cv.notify_all();
        cv.wait_for(lk, 20s, [&] { return barrier >= kWidth; });
        text(res, "2");
    });
    net::configureTransport(pool.transportConfig());

    // First burst: all requests in flight at once, then they end one at a time.
    std::vector<std::future<bool>> first;
    for (int k = 0; k < kWidth; ++k)
        first.push_back(std::async(std::launch::async, [&, k] {
            return net::fetchBytes(net::httpClient, pool.url("/gate/" + std::to_string(k))).has_value();
        }));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return arrived == kWidth; }));
    }
    for (int k = 0; k < kWidth; ++k) {
        {
            std::lock_guard lk(mu);
            released = k;
        }
        cv.notify_all();
        EXPECT_TRUE(first[k].get()) << k;
    }
    EXPECT_EQ(pool.handshakes(), kWidth);

    // Second burst, as wide as the first.
    std::vector<std::future<bool>> second;
    for (int k = 0; k < kWidth; ++k)
        second.push_back(std::async(std::launch::async, [&] {
            return net::fetchBytes(net::httpClient, pool.url("/barrier")).has_value();
        }));
    for (auto& f : second) EXPECT_TRUE(f.get());
    EXPECT_EQ(pool.handshakes(), kWidth);
}
