// The downloader against a real local HTTPS server: resume, statuses, digests, retries, cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "core/fspath.h"
#include "core/text.h"
#include "fixtures.h"
#include "gamefiles/download.h"
#include "gamefiles/sha256.h"
#include "support/https_server.h"
#include "support/content.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace std::chrono_literals;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {

// The test server slices any body with a known length by the request's range, whatever the status; a
// chunked body keeps it out of the way.
void sendWhole(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
        if (off < body.size()) sink.write(body.data() + off, body.size() - off);
        else sink.done();
        return true;
    });
}

// The names in a folder, sorted.
std::vector<std::string> entryNames(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(fs::u8path(folder))) out.push_back(fs::u8string(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

// Parses "bytes=N-"; -1 when absent.
int64_t rangeStart(const httplib::Request& req) {
    std::string r = req.get_header_value("Range");
    if (!text::hasPrefix(r, "bytes=") || !text::hasSuffix(r, "-")) return -1;
    return std::stoll(r.substr(6, r.size() - 7));
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        setDownloadRetryUnitForTests(20ms);
        auto& s = srv.server();
        // Honours "bytes=N-": 206 with the rest, 416 at or past the end, 200 without a range.
        s.Get("/file.bin", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            serveRange(req, res, content);
        });
        // Ignores ranges: always the whole file with 200.
        s.Get("/whole.bin", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            sendWhole(res, 200, content);
        });
        // Every other answer, the first included, breaks off half-way; the others honour the range.
        s.Get("/cut.bin", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            if (++cutServed % 2 == 1) {
                res.status = 200;
                size_t half = content.size() / 2;
                res.set_content_provider(content.size(), "application/octet-stream",
                                         [this, half](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset >= half) return false;
                                             sink.write(content.data(), half);
                                             return true;
                                         });
                return;
            }
            serveRange(req, res, content);
        });
        // An interrupted transfer: announces a byte more than the file, sends the file's first N bytes of this
        // release ("new", the content) or of the one before ("old"), then breaks off.
        s.Get(R"(/broken/(old|new)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            const std::string& body = req.matches[1] == "old" ? older : content;
            size_t n = std::min<size_t>(std::stoul(req.matches[2]), body.size());
            res.status = 200;
            res.set_content_provider(body.size() + 1, "application/octet-stream",
                                     [&body, n](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= n) return false;
                                         sink.write(body.data(), n);
                                         return true;
                                     });
        });
        // No announced length (chunked).
        s.Get("/chunked.bin", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.status = 200;
            res.set_chunked_content_provider("application/octet-stream", [this](size_t off, httplib::DataSink& sink) {
                if (off >= content.size()) {
                    sink.done();
                    return true;
                }
                sink.write(content.data() + off, std::min<size_t>(70000, content.size() - off));
                return true;
            });
        });
        // Slow body, for cancellation: a byte every 20 ms until stopped.
        s.Get(R"(/slow/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.status = 200;
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(20ms);
                sink.write("x", 1);
                return !stop.load();
            });
        });
        s.Get(R"(/status/(\d+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            sendWhole(res, std::stoi(req.matches[1]), "no");
        });
        srv.start();
        net::configureTransport(srv.transportConfig());
    }
    void TearDown() override {
        stop = true;
        srv.stop();
        setDownloadRetryUnitForTests(1000ms);
    }

    // Records the request; returns how many have arrived so far.
    int note(const httplib::Request& req) {
        std::lock_guard lk(mu);
        ranges.push_back(req.get_header_value("Range"));
        return static_cast<int>(ranges.size());
    }
    static void serveRange(const httplib::Request& req, httplib::Response& res, const std::string& body) {
        int64_t from = rangeStart(req);
        if (from < 0) {
            res.status = 200;
            res.set_content(body, "application/octet-stream");
            return;
        }
        if (from >= static_cast<int64_t>(body.size())) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
            return;
        }
        // The server slices the body by the request's range itself when the answer is a 206.
        res.status = 206;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     sink.write(body.data() + offset, std::min(length, body.size() - offset));
                                     return true;
                                 });
    }
    std::vector<std::string> seenRanges() {
        std::lock_guard lk(mu);
        return ranges;
    }
    int requests() { return static_cast<int>(seenRanges().size()); }
    void forgetRequests() {
        std::lock_guard lk(mu);
        ranges.clear();
    }

    // What an interrupted download of the file named by `h` and `sz` leaves at `dest`: its first `n` bytes,
    // taken from `release` ("new" or "old").
    void interrupted(const std::string& dest, size_t n, const std::string& h, int64_t sz,
                     const std::string& release = "new") {
        auto r = downloadFileOnce(Context::background(), nullptr,
                                  srv.url("/broken/" + release + "/" + std::to_string(n)), dest, h, sz);
        ASSERT_FALSE(r) << "the transfer was to break off";
        const std::string& body = release == "old" ? older : content;
        std::string left = readFile(dest);
        ASSERT_TRUE(left == body.substr(0, n)) << left.size() << " bytes left, not the first " << n;
        forgetRequests();
    }

    Status get(const std::string& path, const std::string& dest, const std::string& hash, int64_t size,
               std::shared_ptr<EventSink> sink = nullptr) {
        return downloadFile(Context::background(), sink, srv.url(path), dest, hash, size);
    }

    test::HttpsServer srv;
    TempDir dir;
    std::string content = test::pseudoRandomBytes(300000, 1);
    std::string hash = Sha256::hex(content);
    int64_t size = static_cast<int64_t>(content.size());
    // The release before: another file of the same name.
    std::string older = test::pseudoRandomBytes(270000, 2);
    std::string olderHash = Sha256::hex(older);
    int64_t olderSize = static_cast<int64_t>(older.size());
    std::atomic<int> cutServed{0};
    std::mutex mu;
    std::vector<std::string> ranges;
    std::atomic<bool> stop{false};
};

}  // namespace

TEST_F(Download, FreshDownloadWithProgressAndNormalisedHash) {
    auto shell = std::make_shared<test::RecordingShell>();
    std::string dest = dir.sub("deep/er/file.bin");
    std::string upper = text::trimSpace(hash);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(get("/file.bin", dest, upper + " \n", size, shell));
    EXPECT_EQ(readFile(dest), content);
    EXPECT_EQ(seenRanges(), std::vector<std::string>{""});
    auto ev = shell->events("download-progress");
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front().payload["received"], 0);
    EXPECT_EQ(ev.front().payload["file"], "file.bin");
    EXPECT_EQ(ev.back().payload["received"], size);
    EXPECT_EQ(ev.back().payload["total"], size);
    EXPECT_EQ(ev.back().payload["percent"], 100.0);
}

TEST_F(Download, CompleteFileOnDiskIsCheckedWithoutARequest) {
    std::string dest = dir.sub("file.bin");
    writeFile(dest, content);
    ASSERT_TRUE(get("/file.bin", dest, hash, size));
    // With no hash a file of the size is taken as it is, unread.
    writeFile(dest, std::string(content.size(), 'z'));
    ASSERT_TRUE(get("/file.bin", dest, "", size));
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(readFile(dest), std::string(content.size(), 'z'));
}

TEST_F(Download, WrongOrLargerFileOnDiskIsReplaced) {
    for (const std::string& onDisk : {std::string(content.size(), 'z'), content + "tail"}) {
        std::string dest = dir.sub("file.bin");
        writeFile(dest, onDisk);
        ASSERT_TRUE(get("/file.bin", dest, hash, size));
        EXPECT_EQ(readFile(dest), content);
    }
    // Each time: the file is deleted by the check, and the next attempt fetches it whole.
    EXPECT_EQ(seenRanges(), (std::vector<std::string>{"", ""}));

    std::string dest = dir.sub("once.bin");
    writeFile(dest, std::string(content.size(), 'z'));
    auto r = downloadFileOnce(Context::background(), nullptr, srv.url("/file.bin"), dest, hash, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "existing file once.bin does not match the expected hash; re-downloading");
    EXPECT_TRUE(isRetryableDownloadError(r.error()));
    EXPECT_FALSE(sfs::exists(dest));
}

TEST_F(Download, PartialFileResumesWith206OrRestartsWith200) {
    auto shell = std::make_shared<test::RecordingShell>();
    std::string dest = dir.sub("a/file.bin");
    interrupted(dest, 123457, hash, size);
    ASSERT_TRUE(get("/file.bin", dest, hash, size, shell));
    EXPECT_EQ(readFile(dest), content);
    EXPECT_EQ(seenRanges(), std::vector<std::string>{"bytes=123457-"});
    auto ev = shell->events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front().payload["received"], 123457) << "the first event counts the bytes on disk";
    EXPECT_EQ(ev.front().payload["total"], size);
    EXPECT_EQ(entryNames(dir.sub("a")), std::vector<std::string>{"file.bin"}) << "nothing is left beside the file";

    std::string dest2 = dir.sub("b/whole.bin");
    interrupted(dest2, 1000, hash, size);
    auto w = get("/whole.bin", dest2, hash, size);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(readFile(dest2), content) << "a 200 answer rewrites the file from its start";
    EXPECT_EQ(seenRanges(), std::vector<std::string>{"bytes=1000-"});
}

TEST_F(Download, RangeNotSatisfiableVerifiesTheFileOnDisk) {
    // Without a size, a transfer that broke off after the last byte is sent a range past its end: 416, then
    // the digest decides.
    std::string dest = dir.sub("file.bin");
    interrupted(dest, content.size(), hash, 0);
    ASSERT_TRUE(get("/file.bin", dest, hash, 0));
    EXPECT_EQ(seenRanges(), std::vector<std::string>{"bytes=300000-"});
    EXPECT_EQ(readFile(dest), content);

    // The same, with bytes that went wrong on the disk: the file is deleted and fetched whole.
    interrupted(dest, content.size(), hash, 0);
    writeFile(dest, content.substr(0, 1000) + std::string(content.size() - 1000, 'q'));
    ASSERT_TRUE(get("/file.bin", dest, hash, 0));
    EXPECT_EQ(readFile(dest), content);
    EXPECT_EQ(seenRanges(), (std::vector<std::string>{"bytes=300000-", ""}));
}

// A file at the destination is continued only when an interrupted download of this same file left it. The
// previous version of a client file is not its start: it is replaced from byte 0 at once, without a failed
// attempt, a pause, or progress that runs backwards.
TEST_F(Download, OnlyAPartOfTheSameFileIsResumed) {
    struct Case {
        std::string name;
        std::function<void(const std::string& dest)> leave;
        std::string wantRange;
    };
    const std::vector<Case> cases{
        {"the previous version, smaller", [&](const std::string& d) { writeFile(d, older); }, ""},
        {"the previous version's own interrupted download",
         [&](const std::string& d) { interrupted(d, 200000, olderHash, olderSize, "old"); }, ""},
        {"bytes of this file from an interrupted download of another size",
         [&](const std::string& d) { interrupted(d, 200000, hash, size + 1); }, ""},
        {"bytes of this file from an interrupted download of another hash",
         [&](const std::string& d) { interrupted(d, 200000, olderHash, size); }, ""},
        {"bytes of this file written by something else", [&](const std::string& d) { writeFile(d, content.substr(0, 200000)); },
         ""},
        {"an interrupted download of this file", [&](const std::string& d) { interrupted(d, 200000, hash, size); },
         "bytes=200000-"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = dir.sub("c" + std::to_string(++n));
        std::string dest = folder + "/file.bin";
        c.leave(dest);
        forgetRequests();
        auto shell = std::make_shared<test::RecordingShell>();
        auto r = get("/file.bin", dest, hash, size, shell);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(readFile(dest) == content);
        EXPECT_EQ(seenRanges(), std::vector<std::string>{c.wantRange});
        auto ev = shell->events("download-progress");
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front().payload["received"], c.wantRange.empty() ? 0 : 200000);
        for (size_t i = 1; i < ev.size(); ++i)
            EXPECT_GE(ev[i].payload["received"], ev[i - 1].payload["received"]) << "progress never runs backwards";
        EXPECT_EQ(entryNames(folder), std::vector<std::string>{"file.bin"});
    }
}

TEST_F(Download, WithoutAHashThePartialOfTheSameUrlIsResumed) {
    // Nothing but the URL tells such files apart.
    std::string dest = dir.sub("same/cut.bin");
    ASSERT_FALSE(downloadFileOnce(Context::background(), nullptr, srv.url("/cut.bin"), dest, "", 0));
    ASSERT_TRUE(get("/cut.bin", dest, "", 0));
    EXPECT_TRUE(readFile(dest) == content);

    std::string other = dir.sub("other/cut.bin");
    ASSERT_FALSE(downloadFileOnce(Context::background(), nullptr, srv.url("/cut.bin"), other, "", 0));
    ASSERT_TRUE(get("/file.bin", other, "", 0));
    EXPECT_TRUE(readFile(other) == content);
    const std::string half = "bytes=" + std::to_string(content.size() / 2) + "-";
    EXPECT_EQ(seenRanges(), (std::vector<std::string>{"", half, "", ""}));
    EXPECT_EQ(entryNames(dir.sub("same")), std::vector<std::string>{"cut.bin"});
    EXPECT_EQ(entryNames(dir.sub("other")), std::vector<std::string>{"cut.bin"});
}

TEST_F(Download, MismatchFromByteZeroIsFinal) {
    std::string dest = dir.sub("file.bin");
    std::string other = Sha256::hex("something else");
    auto r = get("/file.bin", dest, other, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hash mismatch for file.bin: expected " + other + ", got " + hash);
    EXPECT_TRUE(r.error().is(ErrorKind::HashMismatch));
    EXPECT_FALSE(sfs::exists(dest));
    EXPECT_EQ(requests(), 1);

    // A resumed attempt and then a whole one that still mismatch: the whole one is final.
    interrupted(dest, 5000, other, size);
    auto again = get("/file.bin", dest, other, size);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::HashMismatch));
    EXPECT_EQ(seenRanges(), (std::vector<std::string>{"bytes=5000-", ""}));
    EXPECT_TRUE(entryNames(dir.path()).empty()) << "neither the file nor anything beside it stays";
}

TEST_F(Download, StatusesAndTheRetryRule) {
    std::string dest = dir.sub("x.bin");
    auto nf = get("/status/404/x.bin", dest, hash, size);
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error().message(), "HTTP 404 from " + srv.url("/status/404/x.bin"));
    EXPECT_EQ(requests(), 1) << "not retried";

    setDownloadRetryUnitForTests(1000ms);
    auto t0 = std::chrono::steady_clock::now();
    auto busy = get("/status/503/x.bin?v=2", dest, hash, size);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(),
              "download of x.bin?v=2 failed after 3 attempts: HTTP 503 from " + srv.url("/status/503/x.bin?v=2"));
    ASSERT_NE(busy.error().find(ErrorKind::Http), nullptr);
    EXPECT_EQ(busy.error().find(ErrorKind::Http)->status, 503);
    EXPECT_EQ(requests(), 4);
    EXPECT_GE(took, 3s) << "waits of 1 s and 2 s";
    EXPECT_FALSE(sfs::exists(dest)) << "an error status leaves the destination untouched";
}

TEST_F(Download, RetryRuleTable) {
    struct Case {
        Error err;
        bool retry;
    };
    Error wrappedMismatch = errorf("outer: %w", hashMismatchError("f", "a", "b"));
    for (const Case& c : std::vector<Case>{
             {httpError(500, "u"), true},
             {httpError(503, "u"), true},
             {httpError(429, "u"), true},
             {httpError(404, "u"), false},
             {httpError(403, "u"), false},
             {httpError(400, "u"), false},
             {errorf("get: %w", httpError(502, "u")), true},
             {redirectError("too many redirects"), false},
             {wrappedMismatch, false},
             {Error("connection refused"), true},
             {sysError("write", "/x", 28), true},
         })
        EXPECT_EQ(isRetryableDownloadError(c.err), c.retry) << c.err.message();
}

TEST_F(Download, BodyCutShortIsResumedByTheNextAttempt) {
    std::string dest = dir.sub("cut.bin");
    ASSERT_TRUE(get("/cut.bin", dest, hash, size));
    EXPECT_EQ(readFile(dest), content);
    auto r = seenRanges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "bytes=" + std::to_string(content.size() / 2) + "-");
}

TEST_F(Download, NoAnnouncedLengthAndNoSize) {
    auto shell = std::make_shared<test::RecordingShell>();
    std::string dest = dir.sub("chunked.bin");
    ASSERT_TRUE(get("/chunked.bin", dest, "", 0, shell));
    EXPECT_EQ(readFile(dest), content);
    for (const auto& e : shell->events()) {
        EXPECT_EQ(e.payload["total"], 0);
        EXPECT_EQ(e.payload["percent"], 0.0);
    }
}

TEST_F(Download, MalformedUrlIsRetriedThreeTimes) {
    auto r = downloadFile(Context::background(), nullptr, "https://bad host.invalid/dir/x.bin", dir.sub("x.bin"), "", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(text::hasPrefix(r.error().message(), "download of x.bin failed after 3 attempts: ")) << r.error().message();
}

TEST_F(Download, CancelDuringTheWaitKeepsThePartialFile) {
    // An hour's wait before the next attempt: only the cancel can end the download in the test's time. It runs
    // on a thread of its own, left to its wait should the cancel not reach it.
    setDownloadRetryUnitForTests(std::chrono::hours(1));
    auto app = std::make_shared<App>();
    std::string dest = dir.sub("keep.bin");
    writeFile(dest, "partial");
    auto result = std::make_shared<std::promise<Status>>();
    auto returned = result->get_future();
    std::thread([app, result, url = srv.url("/status/503/keep.bin"), dest, hash = hash, size = size] {
        result->set_value(app->DownloadFile(url, dest, hash, size));
    }).detach();
    for (int i = 0; i < 6000 && requests() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests(), 1);
    std::this_thread::sleep_for(100ms);  // the answer arrives and the wait begins
    app->CancelOperation();
    ASSERT_EQ(returned.wait_for(60s), std::future_status::ready) << "the wait went on after the cancel";
    Status r = returned.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled by user");
    EXPECT_EQ(requests(), 1) << "no further attempt";
    EXPECT_EQ(readFile(dest), "partial");
}

TEST_F(Download, OneCancelStopsBothTransfersOfTheOperation) {
    App app;
    Status results[2];
    std::thread a([&] { results[0] = app.DownloadFile(srv.url("/slow/a"), dir.sub("a.bin"), "", 0); });
    std::thread b([&] { results[1] = app.DownloadFile(srv.url("/slow/b"), dir.sub("b.bin"), "", 0); });
    for (int i = 0; i < 1000 && requests() < 2; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    app.CancelOperation();
    a.join();
    b.join();
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "cancelled by user");
    }
    // The next download starts a fresh operation and completes.
    ASSERT_TRUE(app.DownloadFile(srv.url("/file.bin"), dir.sub("next.bin"), hash, size));
    EXPECT_EQ(readFile(dir.sub("next.bin")), content);
}

// The speed limit set through the App's settings holds back the App's own downloads, and a change reaches a
// download already running. The bucket runs on a clock that only the test moves, so every bound is a byte
// count: the clock moves on only once the download has taken all the bucket holds, and no progress event
// ever reports more than the bucket had earned by then (plus a chunk of debt).
class LimitedAppDownload : public Download {
protected:
    static constexpr int64_t kRate = 100'000;          // "0.1" MB/s
    static constexpr int64_t kChunkSlack = 64 * 1024;  // the transport hands over at most 16 KiB at a time

    void SetUp() override {
        Download::SetUp();
        shell->onEvent = [this](const test::RecordedEvent& e) {
            if (e.name != "download-progress") return;
            std::lock_guard lk(clockMu);
            int64_t received = e.payload["received"];
            if (limited && received > earned + kChunkSlack) overshoot = received - earned;
        };
        app.startup(shell);
    }
    void TearDown() override {
        // A download that a failed check left held back ends with the operation.
        app.CancelOperation();
        if (done.valid()) done.wait();
        Download::TearDown();
    }

    // Starts the App's download of /file.bin into `name` on a thread of its own.
    void start(const std::string& name) {
        int64_t full = app.downloadLimiter()->burst();  // the bucket starts full
        {
            std::lock_guard lk(clockMu);
            earned = full;
        }
        done = std::async(std::launch::async, [this, dest = dir.sub(name)] {
            return app.DownloadFile(srv.url("/file.bin"), dest, hash, size);
        });
    }
    bool finished() { return done.wait_for(0s) == std::future_status::ready; }

    // Until `steps` steps have passed or the download ended: waits until the download has emptied the bucket,
    // then moves the clock on by 100 ms. Returns the steps taken; fails when the download stalls.
    int run(int steps) {
        auto limiter = app.downloadLimiter();
        int taken = 0;
        for (; taken < steps; ++taken) {
            bool moved = poll([&] { return finished() || limiter->waitTime() > 0ns; });
            EXPECT_TRUE(moved) << "the download stalled with bytes in the bucket";
            if (!moved || finished()) break;
            std::lock_guard lk(clockMu);
            now += 100ms;
            earned += kRate / 10;
        }
        return taken;
    }

    template <class F>
    static bool poll(F cond) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (cond()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return cond();
    }

    TempDir cfg;
#ifdef _WIN32
    ScopedEnv env{"APPDATA", cfg.path().c_str()};
#else
    ScopedEnv env{"XDG_CONFIG_HOME", cfg.path().c_str()};
#endif
    std::mutex clockMu;
    net::RateLimiter::Clock::time_point now{std::chrono::hours(1)};
    App app{[this] {
        std::lock_guard lk(clockMu);
        return now;
    }};
    std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
    int64_t earned = 0;  // what the bucket has let through so far, under clockMu
    bool limited = true;
    std::atomic<int64_t> overshoot{0};
    std::future<Status> done;
};

TEST_F(LimitedAppDownload, ASetLimitHoldsTheDownloadToWhatTheBucketEarned) {
    ASSERT_TRUE(app.SetDownloadLimit("0.1"));
    start("limited.bin");
    int steps = run(1000);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    Status r = done.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(dir.sub("limited.bin")), content);
    EXPECT_EQ(overshoot, 0) << "a progress event reported more than the bucket had let through";
    EXPECT_EQ(shell->events("download-progress").back().payload["received"], size);
    // 300,000 bytes at 100,000 a second: about three seconds on the clock, less the first fill and a chunk.
    EXPECT_GE(steps * (kRate / 10), size - app.downloadLimiter()->burst() - kChunkSlack) << steps << " steps";
}

TEST_F(LimitedAppDownload, ALimitLiftedThroughTheSettingsReachesTheRunningDownload) {
    ASSERT_TRUE(app.SetDownloadLimit("0.1"));
    start("lifted.bin");
    EXPECT_EQ(run(5), 5) << "five steps, a fifth of the file at most: the download is still held back";
    ASSERT_FALSE(finished());
    {
        std::lock_guard lk(clockMu);
        limited = false;
    }
    ASSERT_TRUE(app.SetDownloadLimit("0"));
    EXPECT_EQ(app.GetDownloadLimit(), 0.0);
    // The clock stands still from here: only the lifted limit lets the rest through.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the running download is still held back";
    Status r = done.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(dir.sub("lifted.bin")), content);
    EXPECT_EQ(overshoot, 0);
}

TEST_F(Download, InstallGameUnpacksIntoTheInstallDirectoryAndCleansUp) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().c_str());
    std::string zip = dir.sub("src.zip");
    test::writeZip(zip, {{"Heronfold-Vyrn/Vyrn.exe", "game"}, {"Heronfold-Vyrn/Data/a.bin", "data"}});
    std::string zipBytes = readFile(zip);
    srv.stop();
    test::HttpsServer zsrv;
    zsrv.server().Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/missing.zip") {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.set_content(zipBytes, "application/zip");
    });
    zsrv.start();
    net::configureTransport(zsrv.transportConfig());

    auto shell = std::make_shared<test::RecordingShell>();
    App app;
    app.startup(shell);
    std::string games = dir.sub("Games");
    ASSERT_TRUE(app.InstallGame(zsrv.url("/files/full-game.zip?token=1"), Sha256::hex(zipBytes),
                                static_cast<int64_t>(zipBytes.size()), games));
    EXPECT_EQ(readFile(games + "/Heronfold-Vyrn/Vyrn.exe"), "game");
    EXPECT_EQ(readFile(games + "/Heronfold-Vyrn/Data/a.bin"), "data");
    EXPECT_EQ(shell->events("download-progress").front().payload["file"], "full-game.zip");
    EXPECT_EQ(shell->events("extract-progress").front().payload["file"], "full-game.zip");
    EXPECT_TRUE(sfs::is_empty(tmp.path())) << "the temporary folder is gone";

    ASSERT_TRUE(app.InstallGame(zsrv.url("/"), "", 0, dir.sub("Games2")));
    EXPECT_EQ(shell->events("download-progress").back().payload["file"], "game.zip");

    auto r = app.InstallGame(zsrv.url("/missing.zip"), "", 0, dir.sub("Games3"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP 404 from " + zsrv.url("/missing.zip"));
    EXPECT_TRUE(sfs::is_empty(tmp.path()));
    zsrv.stop();
}
