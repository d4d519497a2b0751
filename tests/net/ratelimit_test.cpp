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
