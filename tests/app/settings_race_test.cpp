// The page saves the install folder and the launch arguments with two calls fired at once; both must last.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/app.h"
#include "support/temp_dir.h"

using namespace ef;

TEST(SettingsRace, InstallFolderAndLaunchArgumentsSavedAtOnceBothLast) {
    test::TempDir cfg;
    test::ScopedEnv env{"XDG_CONFIG_HOME", cfg.path().c_str()};
    App app;
    for (int round = 0; round < 200; ++round) {
        std::string dir = "/games/round" + std::to_string(round);
        std::string args = "-console -round" + std::to_string(round);
        std::atomic<int> ready{0};
        // Holds each thread until both have arrived, so that the two saves overlap as far as
        // possible. Without it one save could end before the other thread even runs.
        auto together = [&] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
        };
        std::thread a([&] {
            together();
            EXPECT_TRUE(app.SetInstallDir(dir));
        });
        std::thread b([&] {
            together();
            EXPECT_TRUE(app.SetLaunchArgs(args));
        });
        // Both joins come before the assertions: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the program.
        a.join();
        b.join();
        ASSERT_EQ(app.GetInstallDir(), dir) << "round " << round;
        ASSERT_EQ(app.GetLaunchArgs(), args) << "round " << round;
    }
}
