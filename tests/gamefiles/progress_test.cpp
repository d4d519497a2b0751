#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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

TEST(Progress, ThrottleSendsFirstAndForcedAndDropsBurst) {
    using Clock = std::chrono::steady_clock;
    auto shell = std::make_shared<test::RecordingShell>();
    progressEmitter p(shell, "download-progress", "a.bin", 1000);
    // Each call with the moment just before it; an unforced call must be dropped when it came less than
    // 150 ms after the last event sent (measured generously: from before that call to after this one).
    struct Call {
        int64_t received;
        bool force;
        Clock::time_point before, after;
    };
    std::vector<Call> calls;
    auto call = [&](int64_t r, bool force) {
        auto b = Clock::now();
        p.emit(r, force);
        calls.push_back({r, force, b, Clock::now()});
    };
    call(1, false);  // first call passes even when unforced
    call(2, false);  // within 150 ms: dropped
    call(3, false);  // dropped
    call(4, true);   // forced: sent anyway
    call(5, false);  // dropped: the forced one reset the clock
    std::this_thread::sleep_for(200ms);
    call(6, false);  // the interval has passed

    std::vector<int64_t> sent;
    for (const auto& e : shell->events()) sent.push_back(e.payload["received"].get<int64_t>());
    auto wasSent = [&](int64_t r) { return std::find(sent.begin(), sent.end(), r) != sent.end(); };
    EXPECT_TRUE(wasSent(1));
    EXPECT_TRUE(wasSent(4));
    EXPECT_TRUE(wasSent(6));
    const Call* lastSent = &calls[0];
    for (size_t i = 1; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (!c.force && c.after - lastSent->before < progressEmitter::kInterval) {
            EXPECT_FALSE(wasSent(c.received)) << c.received;
        }
        if (wasSent(c.received)) lastSent = &c;
    }
}

TEST(Progress, NoShellMeansNoEvents) {
    progressEmitter p(nullptr, "extract-progress", "a.zip", 10);
    p.emit(1, true);  // nothing to send to, nothing fails
    SUCCEED();
}
