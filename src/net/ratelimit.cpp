#include "net/ratelimit.h"

#include <algorithm>
#include <utility>

namespace ef::net {

namespace {
constexpr int64_t kMinBurst = 16 * 1024;  // one receive chunk of the transport always fits
}  // namespace

// A tenth of a second's worth: enough to keep transfers from stalling on timer granularity, small enough
// that the average over a few seconds stays close to the limit.
int64_t RateLimiter::burstFor(int64_t rate) { return std::max<int64_t>(rate / 10, kMinBurst); }

RateLimiter::RateLimiter(int64_t bytesPerSecond, Now now) : now_(std::move(now)) {
    if (!now_) now_ = [] { return Clock::now(); };
    rate_ = std::max<int64_t>(bytesPerSecond, 0);
    last_ = now_();
    tokens_ = static_cast<double>(burstFor(rate_));
}

void RateLimiter::refill(Clock::time_point now) {
    if (now > last_ && rate_ > 0) {
        double earned = std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_);
        tokens_ = std::min(tokens_ + earned, static_cast<double>(burstFor(rate_)));
    }
    if (now > last_) last_ = now;
}

void RateLimiter::setRate(int64_t bytesPerSecond) {
    bytesPerSecond = std::max<int64_t>(bytesPerSecond, 0);
    std::lock_guard lk(mu_);
    auto now = now_();
    refill(now);  // what was earned so far, at the old rate
    if (rate_ == 0 && bytesPerSecond > 0) tokens_ = static_cast<double>(burstFor(bytesPerSecond));
    rate_ = bytesPerSecond;
    if (rate_ > 0) tokens_ = std::min(tokens_, static_cast<double>(burstFor(rate_)));
}

int64_t RateLimiter::rate() const {
    std::lock_guard lk(mu_);
    return rate_;
}

int64_t RateLimiter::burst() const {
    std::lock_guard lk(mu_);
    return burstFor(rate_);
}

bool RateLimiter::tryTake(size_t n) {
    std::lock_guard lk(mu_);
    if (rate_ == 0) return true;
    refill(now_());
    if (tokens_ <= 0) return false;
    tokens_ -= static_cast<double>(n);
    return true;
}

std::chrono::nanoseconds RateLimiter::waitTime() const {
    std::lock_guard lk(mu_);
    if (rate_ == 0) return {};
    double tokens = tokens_;
    auto now = now_();
    if (now > last_) tokens += std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_);
    if (tokens > 0) return {};
    // Just past the moment the debt is paid, so that the bucket is then not empty.
    double seconds = (-tokens + 1) / static_cast<double>(rate_);
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9) + 1);
}

}  // namespace ef::net
