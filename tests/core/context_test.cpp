#include <gtest/gtest.h>

#include <chrono>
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
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.waitFor(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    t.join();
    EXPECT_FALSE(Context::background().waitFor(1ms));
}
