#include <gtest/gtest.h>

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
    auto shell = std::make_shared<test::RecordingShell>();
    progressEmitter p(shell, "download-progress", "a.bin", 1000);
    p.emit(1, false);   // first call passes even when unforced
    p.emit(2, false);   // within 150 ms: dropped
    p.emit(3, false);   // dropped
    p.emit(4, true);    // forced: sent anyway
    p.emit(5, false);   // dropped: the forced one reset the clock
    std::this_thread::sleep_for(200ms);
    p.emit(6, false);   // the interval has passed
    auto ev = shell->events();
    std::vector<int64_t> got;
    for (const auto& e : ev) {
        EXPECT_EQ(e.name, "download-progress");
        got.push_back(e.payload["received"].get<int64_t>());
    }
    EXPECT_EQ(got, (std::vector<int64_t>{1, 4, 6}));
}

TEST(Progress, NoShellMeansNoEvents) {
    progressEmitter p(nullptr, "extract-progress", "a.zip", 10);
    p.emit(1, true);  // nothing to send to, nothing fails
    SUCCEED();
}
