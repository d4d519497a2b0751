#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/temp_dir.h"

namespace ef {
namespace {

TEST(InstanceLock, TheFirstHoldsTheLockAndASecondHandsOver) {
    test::TempDir dir;
    InstanceLock first;
    auto a = first.acquire(dir.path(), "emberfield-launcher");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(*a);
    EXPECT_GE(first.listenFd(), 0);

    InstanceLock second;
    auto b = second.acquire(dir.path(), "emberfield-launcher");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_FALSE(*b);
    EXPECT_LT(second.listenFd(), 0);

    Handover h{{"/opt/emberfield", "--ignored", "ünï \"q\""}, "/home/u/some dir"};
    auto sent = InstanceLock::handOver(dir.path(), "emberfield-launcher", h);
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = first.acceptOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, h.args);
    EXPECT_EQ(got->workingDir, h.workingDir);
    EXPECT_FALSE(first.acceptOne()) << "nothing else is pending";

    // Another key is another lock.
    InstanceLock other;
    auto c = other.acquire(dir.path(), "another-app");
    ASSERT_TRUE(c);
    EXPECT_TRUE(*c);
}

TEST(InstanceLock, TheLockGoesWithItsHolderAndAStaleSocketIsReplaced) {
    test::TempDir dir;
    {
        InstanceLock first;
        ASSERT_TRUE(first.acquire(dir.path(), "emberfield-launcher").value());
    }
    // A socket file left behind (as by a process that died) does not stop the next start.
    std::ofstream(dir.sub("emberfield-launcher.sock")) << "stale";
    InstanceLock next;
    auto r = next.acquire(dir.path(), "emberfield-launcher");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    ASSERT_TRUE(InstanceLock::handOver(dir.path(), "emberfield-launcher", {{"x"}, "/"}));
    EXPECT_TRUE(next.acceptOne());
}

// A clock for a handover's wait that only its pauses move, noting each pause; `onPause` runs in each.
struct PauseClock {
    std::chrono::steady_clock::time_point t{};
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> onPause;
    InstanceLock::WaitClock clock() {
        return {[this] { return t; },
                [this](std::chrono::milliseconds d) {
                    pauses.push_back(d);
                    t += d;
                    if (onPause) onPause();
                }};
    }
    std::chrono::milliseconds paused(size_t first) const {
        std::chrono::milliseconds sum{0};
        for (size_t i = 0; i < first && i < pauses.size(); ++i) sum += pauses[i];
        return sum;
    }
};

TEST(InstanceLock, AHandoverWaitsForAFirstInstanceStillStarting) {
    test::TempDir dir;
    InstanceLock first;
    // The first instance takes the lock while the handover waits, after its first failed try.
    PauseClock clk;
    clk.onPause = [&] {
        if (clk.pauses.size() == 1) ASSERT_TRUE(first.acquire(dir.path(), "emberfield-launcher").value());
    };
    auto sent = InstanceLock::handOver(dir.path(), "emberfield-launcher", {{"a"}, "/"}, std::chrono::seconds(5),
                                       clk.clock());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(clk.pauses.size(), 1u) << "the next try after the lock was taken got through";
    auto got = first.acceptOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{"a"});
}

TEST(InstanceLock, AHandoverWithNobodyListeningFailsAfterItsWait) {
    test::TempDir dir;
    PauseClock clk;
    const auto wait = std::chrono::milliseconds(200);
    auto sent = InstanceLock::handOver(dir.path(), "emberfield-launcher", {{}, "/"}, wait, clk.clock());
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message().find("could not reach the running launcher"), std::string::npos)
        << sent.error().message();
    // It kept trying until its wait had passed on the clock, and gave up at the first try after that.
    ASSERT_FALSE(clk.pauses.empty());
    EXPECT_GE(clk.paused(clk.pauses.size()), wait);
    EXPECT_LT(clk.paused(clk.pauses.size() - 1), wait);
}

TEST(InstanceLock, OwnHandoverNamesThisProcess) {
    auto h = InstanceLock::ownHandover();
    ASSERT_FALSE(h.args.empty());
    EXPECT_NE(h.args[0].find("ef_shell_tests"), std::string::npos);
    EXPECT_EQ(h.workingDir, std::filesystem::current_path().string());
}

}  // namespace
}  // namespace ef
