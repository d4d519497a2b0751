#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

TEST(InstanceLock, AHandoverWaitsForAFirstInstanceStillStarting) {
    test::TempDir dir;
    InstanceLock first;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(first.acquire(dir.path(), "emberfield-launcher").value());
    });
    auto sent = InstanceLock::handOver(dir.path(), "emberfield-launcher", {{"a"}, "/"}, std::chrono::seconds(5));
    late.join();
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = first.acceptOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{"a"});
}

TEST(InstanceLock, AHandoverWithNobodyListeningFailsAfterItsWait) {
    test::TempDir dir;
    auto start = std::chrono::steady_clock::now();
    auto sent = InstanceLock::handOver(dir.path(), "emberfield-launcher", {{}, "/"}, std::chrono::milliseconds(200));
    EXPECT_FALSE(sent);
    EXPECT_NE(sent.error().message().find("could not reach the running launcher"), std::string::npos)
        << sent.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(InstanceLock, OwnHandoverNamesThisProcess) {
    auto h = InstanceLock::ownHandover();
    ASSERT_FALSE(h.args.empty());
    EXPECT_NE(h.args[0].find("ef_shell_tests"), std::string::npos);
    EXPECT_EQ(h.workingDir, std::filesystem::current_path().string());
}

}  // namespace
}  // namespace ef
