// Throttled progress events: at most one every 150 ms per transfer, plus forced first and last ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json_rules.h"
#include "core/shell_context.h"

namespace ef {

// The payload of "download-progress" and "extract-progress".
Json downloadProgress(const std::string& file, int64_t received, int64_t total);

class progressEmitter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{150};

    using NowFn = std::function<Clock::time_point()>;

    // `now` reads the clock that spaces the events (tests pass a clock they advance themselves).
    progressEmitter(std::shared_ptr<EventSink> sink, std::string event, std::string file, int64_t total,
                    NowFn now = &Clock::now)
        : sink_(std::move(sink)), event_(std::move(event)), file_(std::move(file)), total_(total), now_(std::move(now)) {}

    void emit(int64_t received, bool force);
    int64_t total() const { return total_; }

private:
    std::shared_ptr<EventSink> sink_;  // absent before the shell has started: nothing is sent
    std::string event_;
    std::string file_;
    int64_t total_;
    NowFn now_;
    std::optional<Clock::time_point> last_;
};

}  // namespace ef
