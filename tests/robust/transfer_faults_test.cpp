// Fault injection on transfers: connections dropped at random points, answers longer than announced,
// ranges that do not fit, stalled servers and cancels. Whatever happens, a download that reports
// success holds exactly the right bytes, and a failed one leaves at most a clean prefix of them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "core/text.h"
#include "gamefiles/download.h"
#include "gamefiles/sha256.h"
#include "net/http.h"
#include "robust/raw_server.h"
#include "support/https_server.h"
#include "support/content.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace std::chrono_literals;
using ef::test::RawServer;
using ef::test::readFile;
using ef::test::TempDir;
namespace sfs = std::filesystem;

namespace {

void spill(const std::string& path, std::string_view data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

int64_t sizeOnDisk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int64_t rangeStart(const std::string& header) {
    if (!text::hasPrefix(header, "bytes=") || !text::hasSuffix(header, "-")) return -1;
    return std::stoll(header.substr(6, header.size() - 7));
}

// The Range header of a raw request head, or "".
std::string rawHeader(const std::string& head, const std::string& lowerName) {
    std::string lower = text::toLower(head);
    size_t at = lower.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 2 + lowerName.size() + 1;
    size_t end = head.find("\r\n", start);
    return text::trimSpace(head.substr(start, end - start));
}

// What a finished or failed download may leave behind.
enum class Outcome { Complete, CleanPrefix, Corrupted };
Outcome judge(const std::string& path, const std::string& content) {
    if (sizeOnDisk(path) < 0) return Outcome::CleanPrefix;  // nothing at all
    std::string got = readFile(path);
    if (got == content) return Outcome::Complete;
    if (got.size() < content.size() && content.compare(0, got.size(), got) == 0) return Outcome::CleanPrefix;
    return Outcome::Corrupted;
}

void report(const std::string& scenario, int runs, int corrupted) {
    std::cout << "[fault] " << scenario << ": runs " << runs << ", files corrupted or lost " << corrupted << "\n";
}

class TransferFaults : public ::testing::Test {
protected:
    void SetUp() override { setDownloadRetryUnitForTests(5ms); }
    void TearDown() override { setDownloadRetryUnitForTests(1000ms); }
    TempDir tmp;
};

// The connection breaks at a random point of the body, over and over: every call either fails with a
// clean prefix on disk or succeeds with the whole file, each request asks for exactly the bytes that are
// not yet on disk, and the file always ends complete.
TEST_F(TransferFaults, ConnectionDroppedAtRandomPointsAlwaysResumesToTheRightFile) {
    const std::string content = test::pseudoRandomBytes(384 * 1024, 7);
    const std::string hash = Sha256::hex(content);
    std::mt19937 rng(20261215);
    std::mutex mu;
    std::string currentDest;
    int rangeMismatches = 0, requests = 0, resumed = 0;
    int64_t bytesServed = 0;

    test::HttpsServer srv;
    srv.server().Get("/big.bin", [&](const httplib::Request& req, httplib::Response& res) {
        int64_t start = rangeStart(req.get_header_value("Range"));
        int64_t cut;
        {
            std::lock_guard<std::mutex> l(mu);
            ++requests;
            int64_t onDisk = std::max<int64_t>(sizeOnDisk(currentDest), 0);
            if ((start < 0 ? 0 : start) != onDisk) ++rangeMismatches;
            if (start > 0) ++resumed;
            if (start < 0) start = 0;
            // Three answers in four break off somewhere in the rest of the file (possibly at once).
            cut = rng() % 4 == 0 ? static_cast<int64_t>(content.size())
                                 : start + static_cast<int64_t>(rng() % (content.size() - start + 1));
        }
        res.status = start > 0 ? 206 : 200;
        res.set_chunked_content_provider("application/octet-stream", [&, start, cut](size_t off, httplib::DataSink& sink) {
            int64_t pos = start + static_cast<int64_t>(off);
            if (pos >= static_cast<int64_t>(content.size())) {
                sink.done();
                return true;
            }
            if (pos >= cut && cut < static_cast<int64_t>(content.size())) return false;  // drop the connection
            int64_t end = std::min<int64_t>(cut < static_cast<int64_t>(content.size()) ? cut : content.size(), pos + 16384);
            if (end <= pos) return false;
            sink.write(content.data() + pos, static_cast<size_t>(end - pos));
            std::lock_guard<std::mutex> l(mu);
            bytesServed += end - pos;
            return true;
        });
    });
    net::configureTransport(srv.transportConfig());

    const int runs = 25;
    int corrupted = 0, wrongSuccess = 0;
    for (int run = 0; run < runs; ++run) {
        std::string dest = tmp.sub("run" + std::to_string(run) + "/big.bin");
        {
            std::lock_guard<std::mutex> l(mu);
            currentDest = dest;
        }
        bool done = false;
        for (int call = 0; call < 30 && !done; ++call) {
            auto r = downloadFile(Context::background(), nullptr, srv.url("/big.bin"), dest, hash, content.size());
            Outcome o = judge(dest, content);
            if (r) {
                done = true;
                if (o != Outcome::Complete) ++wrongSuccess;
            } else if (o == Outcome::Corrupted) {
                ++corrupted;
                ADD_FAILURE() << "run " << run << ": corrupted partial file after: " << r.error().message();
                break;
            }
        }
        if (!done || judge(dest, content) != Outcome::Complete) ++corrupted;
    }
    report("connection dropped at random points (" + std::to_string(requests) + " requests, " +
               std::to_string(resumed) + " resumed)", runs, corrupted + wrongSuccess);
    EXPECT_EQ(corrupted, 0);
    EXPECT_EQ(wrongSuccess, 0);
    EXPECT_EQ(rangeMismatches, 0) << "a request did not start at the bytes already on disk";
    EXPECT_GT(resumed, runs) << "the drops should have forced many resumes";
    // Resuming, not restarting: far fewer bytes than one whole file per request.
    EXPECT_LT(bytesServed, static_cast<int64_t>(content.size()) * (runs + requests / 4));
}

// A server that sends more bytes than its Content-Length announces, followed by a second download from
// the same server.
struct ExcessCase {
    const char* name;
    bool withHash;
    bool keepAlive;
};

void runExcess(const std::string& dir, const ExcessCase& c, int& runs, int& bad) {
    const std::string content = test::pseudoRandomBytes(100 * 1000, 11);
    const std::string junk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!" + test::pseudoRandomBytes(5000, 12);
    RawServer srv([&](test::RawSocket fd, const std::string&, const std::atomic<bool>&) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n" +
                           (c.keepAlive ? "" : "Connection: close\r\n") + "\r\n";
        RawServer::sendAll(fd, head + content + junk);
    });
    for (int i = 0; i < 3; ++i) {
        ++runs;
        std::string dest = dir + "/excess-" + std::to_string(runs) + ".bin";
        auto r = downloadFile(Context::background(), nullptr, srv.url("/f.bin"), dest,
                              c.withHash ? Sha256::hex(content) : "", 0);
        Outcome o = judge(dest, content);
        if (r ? o != Outcome::Complete : o == Outcome::Corrupted) {
            ++bad;
            ADD_FAILURE() << c.name << " run " << i << ": " << (r ? "success with wrong bytes" : r.error().message());
        }
    }
}

// A success always holds the announced file, and a digest stops any excess that reaches the next transfer.
TEST_F(TransferFaults, MoreBytesThanAnnouncedNeverMakeAWrongFile) {
    int runs = 0, bad = 0;
    for (const ExcessCase& c : {ExcessCase{"hash, close", true, false}, ExcessCase{"hash, keep-alive", true, true},
                                ExcessCase{"no hash, close", false, false}})
        runExcess(tmp.path(), c, runs, bad);
    report("more bytes than announced", runs, bad);
}

// The excess stays on the kept-alive HTTP/1.1 connection; were the connection reused, the next request on
// it would read the excess as its own answer, and a download without a digest would succeed with it.
TEST_F(TransferFaults, ExcessOnAKeptAliveConnectionNeverReachesTheNextUnhashedDownload) {
    int runs = 0, bad = 0;
    runExcess(tmp.path(), {"no hash, keep-alive", false, true}, runs, bad);
    report("more bytes than announced, no digest, kept alive", runs, bad);
}

// A partial file on disk, and a server that answers the range with a 206 whose bytes do not continue it.
// The digest catches every such answer: the call never succeeds with wrong bytes.
TEST_F(TransferFaults, A206WhoseRangeDoesNotFitIsNeverAcceptedAsTheFile) {
    const std::string content = test::pseudoRandomBytes(64 * 1024, 21);
    const int64_t have = 20000;
    struct Case {
        const char* name;
        int64_t from;  // the offset the 206 body really starts at
        int64_t len;   // bytes of the body (-1: to the end)
        const char* contentRange;
    } cases[] = {
        {"whole file from byte 0", 0, -1, "bytes 0-65535/65536"},
        {"skips ten bytes", have + 10, -1, "bytes 20010-65535/65536"},
        {"overlaps ten bytes", have - 10, -1, "bytes 19990-65535/65536"},
        {"stops short", have, 1000, "bytes 20000-20999/65536"},
        {"claims the right range, sends another", 0, 65536 - have, "bytes 20000-65535/65536"},
    };
    int runs = 0, bad = 0;
    for (const auto& c : cases) {
        RawServer srv([&](test::RawSocket fd, const std::string& head, const std::atomic<bool>&) {
            std::string range = rawHeader(head, "range");
            std::string body, status, extra;
            if (!range.empty()) {
                body = content.substr(c.from, c.len < 0 ? std::string::npos : c.len);
                status = "206 Partial Content";
                extra = std::string("Content-Range: ") + c.contentRange + "\r\n";
            } else {
                body = content;
                status = "200 OK";
            }
            RawServer::sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n" + extra + "\r\n" + body);
        });
        ++runs;
        std::string dest = tmp.sub(std::string("range-") + std::to_string(runs) + ".bin");
        // What an interrupted download of this file leaves: its first bytes and the record of what they belong to.
        spill(dest, std::string_view(content).substr(0, have));
        recordPartialDownload(dest, srv.url("/f.bin"), Sha256::hex(content), static_cast<int64_t>(content.size()));
        auto r = downloadFile(Context::background(), nullptr, srv.url("/f.bin"), dest, Sha256::hex(content),
                              static_cast<int64_t>(content.size()));
        Outcome o = judge(dest, content);
        if (r ? o != Outcome::Complete : o == Outcome::Corrupted) {
            ++bad;
            ADD_FAILURE() << c.name << ": " << (r ? "success with wrong bytes" : r.error().message());
        }
        if (!r) {
            EXPECT_TRUE(r.error().is(ErrorKind::HashMismatch)) << c.name << ": " << r.error().message();
        }
    }
    report("206 whose range does not fit", runs, bad);
}

// A server that accepts the connection and never answers: one download attempt fails by the header
// limit and a document fetch by its 10 s limit, both in bounded time, with nothing written.
TEST_F(TransferFaults, StalledServerFailsByTheLimitWithoutHanging) {
    RawServer srv([](test::RawSocket, const std::string&, const std::atomic<bool>& stopping) {
        while (!stopping) std::this_thread::sleep_for(20ms);
    });
    std::string dest = tmp.sub("stall.bin");
    auto t0 = std::chrono::steady_clock::now();
    auto doc = std::async(std::launch::async, [&] {
        auto r = net::fetchBytes(net::httpClient, srv.url("/launcher-info.json"));
        return std::make_pair(r ? std::string() : r.error().message(), std::chrono::steady_clock::now() - t0);
    });
    auto once = downloadFileOnce(Context::background(), nullptr, srv.url("/f.bin"), dest, "", 0);
    auto dlTime = std::chrono::steady_clock::now() - t0;
    auto [docError, docTime] = doc.get();
    // Each ends by its own time limit, not by a hang (ctest's time-out would catch that) and not early:
    // only lower bounds on the time are asserted, which a busy machine cannot break.
    ASSERT_FALSE(once);
    EXPECT_TRUE(isRetryableDownloadError(once.error())) << once.error().message();
    EXPECT_NE(once.error().message().find("timeout awaiting response headers"), std::string::npos) << once.error().message();
    EXPECT_GE(dlTime, 25s) << "failed before the header limit: " << once.error().message();
    EXPECT_NE(docError.find("timed out"), std::string::npos) << "document fetch: " << docError;
    EXPECT_GE(docTime, 9s) << "the document fetch failed before its limit: " << docError;
    const int corrupted = sizeOnDisk(dest) > 0 ? 1 : 0;
    EXPECT_EQ(corrupted, 0) << "a stalled answer left bytes on disk";
    report("stalled server, no headers", 2, corrupted);
}

// A cancel at each stage of a download returns "cancelled by user" at once; the partial file stays as a
// clean prefix, and the next call completes it.
TEST_F(TransferFaults, CancelAtEveryStage) {
    const std::string content = test::pseudoRandomBytes(256 * 1024, 31);
    enum Stage { BeforeHeaders, MidBody, RetryWait };
    struct Case {
        const char* name;
        Stage stage;
    } cases[] = {{"before the headers", BeforeHeaders}, {"in the middle of the body", MidBody},
                 {"during the wait between attempts", RetryWait}};
    setDownloadRetryUnitForTests(2000ms);
    int runs = 0, bad = 0;
    for (const auto& c : cases) {
        std::atomic<int> reached{0};
        RawServer srv([&](test::RawSocket fd, const std::string& head, const std::atomic<bool>& stopping) {
            if (c.stage == BeforeHeaders) {
                ++reached;
                while (!stopping) std::this_thread::sleep_for(10ms);
            } else if (c.stage == RetryWait) {
                RawServer::sendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                ++reached;
            } else {
                int64_t start = std::max<int64_t>(rangeStart(rawHeader(head, "range")), 0);
                std::string body = content.substr(start);
                RawServer::sendAll(fd, std::string("HTTP/1.1 ") + (start > 0 ? "206 Partial Content" : "200 OK") +
                                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
                for (size_t off = 0; off < body.size() && !stopping; off += 8192) {
                    RawServer::sendAll(fd, body.substr(off, 8192));
                    if (off >= 64 * 1024) {
                        ++reached;
                        std::this_thread::sleep_for(5ms);
                    }
                }
            }
        });
        ++runs;
        std::string dest = tmp.sub(std::string("cancel-") + std::to_string(runs) + ".bin");
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto fut = std::async(std::launch::async, [&, ctx = ctx] {
            return downloadFile(ctx, nullptr, srv.url("/f.bin"), dest, Sha256::hex(content), content.size());
        });
        for (int i = 0; i < 500 && reached == 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);
        cancel();
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << c.name << ": the cancel was not seen";
        auto r = fut.get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "cancelled by user") << c.name;
        EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << c.name;
        Outcome o = judge(dest, content);
        if (o == Outcome::Corrupted) ++bad;
        EXPECT_NE(o, Outcome::Corrupted) << c.name;
        if (c.stage == MidBody) {
            EXPECT_GT(sizeOnDisk(dest), 0) << "the bytes received before the cancel were lost";
            EXPECT_EQ(o, Outcome::CleanPrefix);
            auto again = downloadFile(Context::background(), nullptr, srv.url("/f.bin"), dest, Sha256::hex(content),
                                      content.size());
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(judge(dest, content), Outcome::Complete);
        }
    }
    report("cancel at every stage", runs, bad);
}

}  // namespace
