// A token bucket that several transfers draw from together, so that they share one download speed limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ef::net {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `bytesPerSecond` 0 means no limit. `now` defaults to the steady clock; tests pass a clock they move.
    explicit RateLimiter(int64_t bytesPerSecond = 0, Now now = {});
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Takes effect at once, for transfers already running as well. The bucket keeps what it earned so far.
    void setRate(int64_t bytesPerSecond);
    int64_t rate() const;

    // Takes `n` bytes when the bucket is not empty, even when that leaves it in debt (so any chunk size
    // passes, and the debt holds back the next one); false, taking nothing, when it is empty or in debt.
    bool tryTake(size_t n);
    // Time until tryTake can succeed: zero when it can now (or when there is no limit).
    std::chrono::nanoseconds waitTime() const;
    // The most the bucket holds: what an idle period lets through at once.
    int64_t burst() const;

private:
    void refill(Clock::time_point now);  // under mu_
    static int64_t burstFor(int64_t rate);

    mutable std::mutex mu_;
    Now now_;
    int64_t rate_ = 0;
    double tokens_ = 0;
    Clock::time_point last_;
};

}  // namespace ef::net
