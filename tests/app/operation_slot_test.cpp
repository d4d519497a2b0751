/*
 * Checks the single slot in which App keeps its live operation. The tests start operations from
 * one or many threads, cancel them through the app and compare the resulting contexts with sameAs.
 * startOperation joins the live operation or opens a new one, CancelOperation stops it and empties
 * the slot, and operationContext gives the live one or, when none is live, a context that no later
 * cancel reaches. The last test hands the app its shell.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/app.h"

using namespace ef;
using namespace std::chrono_literals;

TEST(OperationSlot, ConcurrentStartsJoinOneOperationAndOneCancelStopsAll) {
    App app;
    constexpr int kTasks = 8;
    std::vector<Context> seen(kTasks);
    std::atomic<int> cancelledSeen{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back([&, i] {
            // Each task writes its own element of a vector sized beforehand, so no lock is needed;
            // the main thread reads them after the joins.
            seen[i] = app.startOperation();
            // Wait like a download between attempts; the cancel must cut the wait short.
            if (seen[i].waitFor(60s)) {
                ++cancelledSeen;
                EXPECT_EQ(App::operationError(seen[i]).message(), "cancelled by user");
            }
        });
    }
    // Gives the eight threads time to start. One that came after the cancel would open a fresh
    // operation and wait out its 60 seconds.
    std::this_thread::sleep_for(100ms);
    app.CancelOperation();
    for (auto& t : tasks) t.join();
    EXPECT_EQ(cancelledSeen.load(), kTasks);
    for (int i = 1; i < kTasks; ++i) EXPECT_TRUE(seen[i].sameAs(seen[0]));

    // The next start begins a fresh operation.
    Context next = app.startOperation();
    EXPECT_FALSE(next.sameAs(seen[0]));
    EXPECT_FALSE(next.cancelled());
    // An extraction sees the live operation.
    EXPECT_TRUE(app.operationContext().sameAs(next));
}

TEST(OperationSlot, CancelWithNothingLiveIsANoOpAndExtractionAloneCannotBeCancelled) {
    App app;
    app.CancelOperation();
    app.CancelOperation();
    Context extraction = app.operationContext();
    app.CancelOperation();
    EXPECT_FALSE(extraction.cancelled());

    Context op = app.startOperation();
    app.CancelOperation();
    app.CancelOperation();  // twice is the same as once
    EXPECT_TRUE(op.cancelled());
    // After a cancel nothing is live: an extraction now runs uncancellable.
    EXPECT_FALSE(app.operationContext().sameAs(op));
}

TEST(OperationSlot, StartupStoresContextOnceAndStartsTray) {
    struct FakeShell : ShellContext {
        void emitEvent(std::string_view, const Json&) override {}
        void showWindow() override {}
        void quit() override {}
        Result<std::string> pickDirectory(const std::string&) override { return ""; }
    };
    App app;
    EXPECT_EQ(app.shell(), nullptr);
    int trays = 0;
    // The hook must be in place before startup, which calls it.
    app.startTray = [&](std::shared_ptr<ShellContext> c) {
        EXPECT_NE(c, nullptr);
        ++trays;
    };
    auto shell = std::make_shared<FakeShell>();
    app.startup(shell);
    EXPECT_EQ(app.shell(), shell);
    EXPECT_EQ(trays, 1);
}
