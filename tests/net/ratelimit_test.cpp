// The shared token bucket on a clock the test moves, then on real transfers from the local HTTPS server.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/ratelimit.h"
#include "support/https_server.h"

using namespace ef;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
    std::mutex mu;
    net::RateLimiter::Clock::time_point t{std::chrono::hours(1)};
    net::RateLimiter::Now fn() {
        return [this] {
            std::lock_guard lk(mu);
            return t;
        };
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu);
        t += d;
    }
};

// Takes chunks of `chunk` bytes until the bucket refuses (or a bucket that never refuses has given a
// million chunks); returns the bytes taken.
int64_t drain(net::RateLimiter& l, size_t chunk) {
    int64_t got = 0;
    for (int i = 0; i < 1'000'000 && l.tryTake(chunk); ++i) got += static_cast<int64_t>(chunk);
    return got;
}

// Moves the clock on by `d` in 10 ms steps, draining the bucket after each, as a running transfer does.
int64_t runFor(net::RateLimiter& l, FakeClock& clk, std::chrono::milliseconds d, size_t chunk) {
    int64_t got = 0;
    for (auto t = 0ms; t < d; t += 10ms) {
        clk.advance(10ms);
        got += drain(l, chunk);
    }
    return got;
}

TEST(RateLimiter, LetsThroughTheRateOverTimeAndNoMore) {
    struct Case {
        int64_t rate;
        size_t chunk;
    };
    for (Case c : {Case{4'000'000, 16384}, Case{1'000'000, 1000}, Case{100'000, 65536}, Case{50, 1}}) {
        SCOPED_TRACE(c.rate);
        FakeClock clk;
        net::RateLimiter l(c.rate, clk.fn());
        int64_t total = drain(l, c.chunk);
        EXPECT_GT(total, 0) << "a full bucket lets something through";
        EXPECT_LE(total, l.burst() + static_cast<int64_t>(c.chunk));
        EXPECT_EQ(drain(l, c.chunk), 0) << "no time passed, nothing more";
        total += runFor(l, clk, 5000ms, c.chunk);
        // 5 s at the rate, plus at most the first bucket and one chunk of debt.
        int64_t expected = c.rate * 5;
        EXPECT_GE(total, expected - static_cast<int64_t>(c.chunk));
        EXPECT_LE(total, expected + l.burst() + static_cast<int64_t>(c.chunk));
    }
}

TEST(RateLimiter, DebtFromAnOversizedChunkHoldsBackWhatFollows) {
    FakeClock clk;
    net::RateLimiter l(1000, clk.fn());
    // A full bucket and ten seconds' worth more, in one go.
    ASSERT_TRUE(l.tryTake(static_cast<size_t>(l.burst()) + 10'000));
    clk.advance(9s);
    EXPECT_FALSE(l.tryTake(1));
    EXPECT_GT(l.waitTime(), 0ns);
    clk.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(l.waitTime()) + 1ms);
    EXPECT_EQ(l.waitTime(), 0ns);
    EXPECT_TRUE(l.tryTake(1));
}

TEST(RateLimiter, IdleTimeEarnsNoMoreThanOneBurst) {
    FakeClock clk;
    net::RateLimiter l(1'000'000, clk.fn());
    drain(l, 1000);
    clk.advance(1h);
    EXPECT_LE(drain(l, 1000), l.burst() + 1000);
}

TEST(RateLimiter, ZeroMeansNoLimitAndAChangeAppliesAtOnce) {
    FakeClock clk;
    net::RateLimiter l(0, clk.fn());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l.tryTake(1 << 20));
    EXPECT_EQ(l.waitTime(), 0ns);

    l.setRate(100'000);
    drain(l, 1000);
    EXPECT_FALSE(l.tryTake(1));
    EXPECT_NEAR(runFor(l, clk, 1000ms, 1000), 100'000, 1000);

    l.setRate(2'000'000);  // raised mid-way: the next second runs at the new rate
    EXPECT_NEAR(runFor(l, clk, 1000ms, 1000), 2'000'000, 1000);

    l.setRate(50'000);  // and lowered: the bucket's surplus goes, the next second is slow again
    EXPECT_LE(runFor(l, clk, 1000ms, 1000), 50'000 + l.burst() + 1000);

    l.setRate(0);  // no limit again, even while the bucket is empty
    EXPECT_EQ(l.waitTime(), 0ns);
    EXPECT_TRUE(l.tryTake(1 << 30));
}

TEST(RateLimiter, SharedByTwoTakersSplitsTheRate) {
    FakeClock clk;
    net::RateLimiter l(1'000'000, clk.fn());
    int64_t a = 0, b = 0;
    drain(l, 1);
    for (int step = 0; step < 100; ++step) {
        clk.advance(10ms);
        // Two transfers take turns, each in its own chunk size; together they get the rate, not twice it.
        for (;;) {
            bool tookA = l.tryTake(16384);
            if (tookA) a += 16384;
            bool tookB = l.tryTake(4096);
            if (tookB) b += 4096;
            if (!tookA && !tookB) break;
        }
    }
    EXPECT_LE(a + b, 1'000'000 + l.burst() + 16384);
    EXPECT_GE(a + b, 1'000'000 - 16384);
}

}  // namespace

namespace {

// Real transfers from the local HTTPS server, held back by a bucket on the test's clock: the clock only
// moves when the test moves it, so every bound below is a byte count, whatever the machine's speed.
class LimitedTransfer : public ::testing::Test {
protected:
    // Chunks of the transport are at most 16 KiB; a generous allowance for one of them per transfer.
    static constexpr int64_t kChunkSlack = 64 * 1024;
    static constexpr int64_t kSize = 3 << 20;

    void SetUp() override {
        blob.resize(kSize);
        for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
        srv.server().Get("/blob", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(blob, "application/octet-stream");
        });
        net::configureTransport(srv.transportConfig());
    }

    // What the bucket has earned so far: its first fill, then the rate over each step of the clock.
    int64_t earned() {
        std::lock_guard lk(clockMu);
        return static_cast<int64_t>(earned_);
    }

    // One GET of /blob on a thread of its own, counting into `got` and `total`, checking on every chunk
    // that all transfers together stay within what the bucket earned (one chunk of debt each).
    std::future<Status> start(std::atomic<int64_t>& got, int transfers, Context ctx = Context::background()) {
        return std::async(std::launch::async, [this, &got, transfers, ctx] {
            net::Request req;
            req.url = srv.url("/blob");
            req.limiter = limiter;
            req.ctx = ctx;
            return net::send(net::downloadClient, req, nullptr, [&, transfers](const char*, size_t n) -> Status {
                got += static_cast<int64_t>(n);
                int64_t sum = (total += static_cast<int64_t>(n));
                std::lock_guard lk(clockMu);
                int64_t bound = static_cast<int64_t>(earned_) + transfers * kChunkSlack;
                if (!unlimited_ && sum > bound) overshoot = sum - bound;
                return {};
            });
        });
    }

    void setRate(int64_t rate) {
        std::lock_guard lk(clockMu);
        limiter->setRate(rate);
        unlimited_ = rate == 0;
        if (total == 0) earned_ = static_cast<double>(limiter->burst());  // a fresh bucket: the new fill
    }

    // Waits until the transfers have taken all the bucket earned (or `want` bytes), then moves the clock
    // on 100 ms; for `d` on the clock. The transport takes until the bucket is empty, so nothing earned
    // is lost to the bucket's cap, and the clock and the byte count stay in step.
    void run(std::chrono::milliseconds d, const std::atomic<int64_t>& progress, int64_t want) {
        for (auto t = 0ms;; t += 100ms) {
            int64_t target = std::min(want, earned());
            ASSERT_TRUE(eventually([&] { return progress >= target; }))
                << "stalled at " << progress << " of " << target;
            if (t >= d || progress >= want) return;
            std::lock_guard lk(clockMu);
            clk.advance(100ms);
            earned_ += 0.1 * static_cast<double>(limiter->rate());
            elapsed += 100ms;
        }
    }

    // Polls (generously) until `cond` holds.
    template <class F>
    static bool eventually(F cond) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (cond()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return cond();
    }

    test::HttpsServer srv;
    std::string blob;
    FakeClock clk;
    std::shared_ptr<net::RateLimiter> limiter = std::make_shared<net::RateLimiter>(1'000'000, clk.fn());
    std::mutex clockMu;
    double earned_ = static_cast<double>(limiter->burst());
    bool unlimited_ = false;
    std::chrono::milliseconds elapsed{0};
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> overshoot{0};
};

TEST_F(LimitedTransfer, ReceivesNoMoreThanTheBucketAllowsAndCompletes) {
    std::atomic<int64_t> got{0};
    auto done = start(got, 1);
    run(60s, got, kSize);
    ASSERT_TRUE(done.get());
    EXPECT_EQ(got, kSize);
    EXPECT_EQ(overshoot, 0);
    // 3 MiB at 1 MB/s took about three seconds on the clock.
    EXPECT_GE(elapsed.count(), (kSize - limiter->burst() - kChunkSlack) / 1000);
}

TEST_F(LimitedTransfer, TwoTransfersShareOneLimitAndBothMoveOn) {
    std::atomic<int64_t> a{0}, b{0};
    auto doneA = start(a, 2);
    auto doneB = start(b, 2);
    run(2s, total, 2 * kSize);
    // Neither starves while both run.
    EXPECT_GT(a, 100'000);
    EXPECT_GT(b, 100'000);
    run(60s, total, 2 * kSize);
    ASSERT_TRUE(doneA.get());
    ASSERT_TRUE(doneB.get());
    EXPECT_EQ(overshoot, 0);
    // Together at 1 MB/s, not each at it.
    EXPECT_GE(elapsed.count(), (2 * kSize - limiter->burst() - 2 * kChunkSlack) / 1000);
}

TEST_F(LimitedTransfer, AChangeReachesARunningTransferAndZeroLiftsTheLimit) {
    std::atomic<int64_t> got{0};
    setRate(200'000);
    auto done = start(got, 1);
    run(1s, got, kSize);
    int64_t before = got;

    // Raised to 1 MB/s: one more second on the clock brings about a megabyte, not 200 kB.
    setRate(1'000'000);
    run(1s, got, kSize);
    EXPECT_GE(got - before, 1'000'000 - kChunkSlack);
    EXPECT_LE(got - before, 1'000'000 + limiter->burst() + kChunkSlack);

    // Lifted: the rest arrives with the clock standing still.
    setRate(0);
    ASSERT_TRUE(eventually([&] { return got == kSize; })) << got;
    ASSERT_TRUE(done.get());
    EXPECT_EQ(overshoot, 0);
}

TEST_F(LimitedTransfer, AHeldBackTransferStillStopsOnCancel) {
    std::atomic<int64_t> got{0};
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto done = start(got, 1, ctx);
    ASSERT_TRUE(eventually([&] { return got >= limiter->burst(); }));
    cancel();  // the clock never moves again: only the cancel can end the transfer
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    Status r = done.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
    EXPECT_LT(got, kSize);
}

}  // namespace
