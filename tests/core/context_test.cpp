/*
 * Checks that cancelling a context ends it and those derived from it, but not the one it came
 * from, and that a cancel on one thread ends a wait on another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/context.h"

using namespace ef;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.cancelled());
    EXPECT_FALSE(parent.cancelled());
    auto [child2, c2] = Context::withCancel(parent);
    cancelParent();
    EXPECT_TRUE(child2.cancelled());
    auto [late, c3] = Context::withCancel(parent);
    EXPECT_TRUE(late.cancelled()) << "a child of an ended parent starts ended";
}

TEST(Context, WaitIsCutShortByCancelFromAnotherThread) {
    auto [c, cancel] = Context::withCancel(Context::background());
    // A day's wait on a thread of its own (left to run out, should the cancel not reach it).
    auto result = std::make_shared<std::promise<bool>>();
    auto waited = result->get_future();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    // The thread shares ownership of the promise and the flag, because it is detached and can
    // outlive this test when an assertion fails.
    std::thread([c = c, result, waiting] {
        *waiting = true;
        result->set_value(c.waitFor(std::chrono::hours(24)));
    }).detach();
    while (!*waiting) std::this_thread::sleep_for(1ms);
    cancel();
    // ASSERT, not EXPECT: get() below would otherwise block for as long as the wait lasts.
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "the wait went on after the cancel";
    EXPECT_TRUE(waited.get());
    // With nothing to cancel it, the wait runs out and gives false.
    EXPECT_FALSE(Context::background().waitFor(1ms));
}
