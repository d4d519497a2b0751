#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "gamefiles/progress.h"

using namespace ef;
using namespace std::chrono_literals;

TEST(Progress, PayloadPercentRules) {
    struct Case {
        int64_t received, total;
        double percent;
    };
    for (const Case& c : std::vector<Case>{{50, 200, 25.0}, {0, 0, 0}, {10, -1, 0}, {500, 100, 100.0}, {100, 100, 100.0}}) {
        Json j = downloadProgress("f.zip", c.received, c.total);
        EXPECT_EQ(json::dump(j), json::dump(Json{{"file", "f.zip"},
                                                 {"received", c.received},
                                                 {"total", c.total},
                                                 {"percent", c.percent}}));
        EXPECT_TRUE(j["percent"].is_number_float());
    }
}

// The emitter reads a clock that only moves when the test moves it.
struct FakeClock {
    progressEmitter::Clock::time_point t{std::chrono::hours(1)};
    progressEmitter::NowFn fn() {
        return [this] { return t; };
    }
};

TEST(Progress, ThrottleSendsFirstAndForcedAndDropsBurst) {
    FakeClock clock;
    auto shell = std::make_shared<test::RecordingShell>();
    progressEmitter p(shell, "download-progress", "a.bin", 1000, clock.fn());
    // received value, milliseconds to advance before the call, forced, whether it must be sent
    struct Step {
        int64_t received;
        int advanceMs;
        bool force, sent;
    };
    const std::vector<Step> steps{
        {1, 0, false, true},     // the first call passes even when unforced
        {2, 10, false, false},   // within 150 ms of the last event
        {3, 139, false, false},  // 149 ms after it: still dropped
        {4, 0, true, true},      // forced: sent anyway, and restarts the interval
        {5, 149, false, false},  // 149 ms after the forced one
        {6, 1, false, true},     // exactly 150 ms: the interval has passed
        {7, 1, false, false},
        {8, 1000, false, true},  // a long pause
        {9, 0, true, true},      // forced twice at the same moment: both sent (first and last of a transfer)
        {10, 0, true, true},
    };
    std::vector<int64_t> expected;
    for (const Step& s : steps) {
        clock.t += std::chrono::milliseconds(s.advanceMs);
        p.emit(s.received, s.force);
        if (s.sent) expected.push_back(s.received);
    }
    std::vector<int64_t> sent;
    for (const auto& e : shell->events()) {
        EXPECT_EQ(e.name, "download-progress");
        EXPECT_EQ(e.payload["file"], "a.bin");
        EXPECT_EQ(e.payload["total"], 1000);
        sent.push_back(e.payload["received"].get<int64_t>());
    }
    EXPECT_EQ(sent, expected);
}
