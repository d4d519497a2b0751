// The launcher's own update walked in the real window under Xvfb: the demo service offers the newer build of
// the launcher (the same sources one patch version higher, named with this platform's marker and signed with
// the demo key); the page shows it on the version badge and the main button; a click downloads, verifies,
// swaps and relaunches; the new process shows its own version while the old one exits with 0. The launcher
// runs from a copy in the test's folder, because the update replaces the file it runs from.
#include <gtest/gtest.h>

#if EF_JOURNEY && defined(EF_LAUNCHER_NEXT)

#include <algorithm>
#include <random>

#include "journey/journey_support.h"

namespace ef {
namespace {

using namespace journey;

// The environment of a running process, one "NAME=value" entry each.
std::vector<std::string> environOf(pid_t pid) {
    std::vector<std::string> out;
    std::string all = readAll("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class LauncherUpdate : public LauncherWindowTest {};

TEST_F(LauncherUpdate, AClickReplacesTheLauncherAndTheNewOneShowsItsVersion) {
    const std::string current(build::kVersion), next(EF_NEXT_VERSION);
    const std::string nextBuild = readAll(EF_LAUNCHER_NEXT);
    ASSERT_FALSE(nextBuild.empty()) << "no newer launcher at " << EF_LAUNCHER_NEXT;
    ASSERT_NE(nextBuild, readAll(EF_LAUNCHER));

    // The launcher the user runs: a copy, so that the update never replaces the build's own executable.
    stdfs::create_directories(dir_.sub("app"));
    const std::string appDir = stdfs::canonical(dir_.sub("app")).string();
    const std::string exe = appDir + "/emberfield";
    stdfs::copy_file(EF_LAUNCHER, exe);

    publish("site", {"--launcher-update"});
    ASSERT_FALSE(HasFatalFailure());
    auto info = json::parseWhole(readAll(dir_.sub("site/launcher-info.json")));
    ASSERT_TRUE(info && info->is_object()) << readAll(dir_.sub("site/launcher-info.json"));
    ASSERT_EQ((*info)["latest_launcher_version"], next);
    const std::string url = (*info)["launcher_download_url"].get<std::string>();
    const std::string file = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(file, "emberfield-" + next + std::string(build::kLauncherMarker));
    serve("site");

    std::random_device rd;
    std::string driver = writeDriver({{"PLAN", "launcher-update"},
                                      {"INSTALL_DIR", dir_.sub("install")},
                                      {"USERNAME", "updater" + std::to_string(rd() % 100000000)}});
    pid_t launcher = spawn({exe}, launcherEnv(driver), dir_.sub("launcher-out.txt"));
    ASSERT_GT(launcher, 0);
    // Whatever happens, no launcher of the test outlives it.
    struct Reap {
        pid_t old;
        std::string exe;
        ~Reap() {
            if (old > 0 && waitExit(old, 0ms) < 0) killAndReap(old);
            for (pid_t p : processesOf(exe)) ::kill(p, SIGKILL);
        }
    } reap{launcher, exe};
    PageLog page(dir_.sub("state.txt"));
    std::string why;
    auto context = [&] { return LauncherWindowTest::context(page) + "\nupdate log:\n" + readAll(appDir + "/launcher-update.log"); };

    // Signed in, the user sees the newer version on the badge, in gold, and the main button offers it.
    auto offered = page.step("offered", 120s, why);
    ASSERT_TRUE(offered) << why << context();
    EXPECT_EQ((*offered)["version"], current);
    EXPECT_EQ((*offered)["badge"]["text"], "v" + next);
    EXPECT_EQ((*offered)["badge"]["gold"], true);
    EXPECT_EQ((*offered)["badge"]["title"], "Launcher v" + next + " is available — the main button updates to it");
    EXPECT_EQ((*offered)["action"], "Update Launcher");
    EXPECT_FALSE(has(environOf(launcher), "EF_UPDATE_RELAY=1"));
    expectThePageUsedTheTestsPort();

    // From here on, a launcher that starts runs the driver that only reports what it shows. The driver of the
    // running one clicks once it sees the gate folder.
    writeDriver({{"PLAN", "relaunched"}});
    stdfs::create_directories(dir_.sub("install/Heronfold-Vyrn/Interface/AddOns/LauncherUpdateGo"));
    ASSERT_TRUE(page.step("updating", 60s, why)) << why << context();

    // The old launcher ends with 0 once the new one is started; a failure reported by its page ends the wait.
    int code = -1;
    for (auto end = std::chrono::steady_clock::now() + 300s; code < 0 && std::chrono::steady_clock::now() < end;) {
        code = waitExit(launcher, 200ms);
        if (code < 0 && page.failure()) break;
    }
    ASSERT_GE(code, 0) << "the old launcher still runs; " << page.failure().value_or("its page reported no failure") << context();
    reap.old = -1;
    EXPECT_EQ(code, 0) << context();

    // The new launcher, started by the old one with the relay variable, shows its own version, with nothing
    // more on offer.
    auto relaunched = page.step("relaunched", 120s, why);
    ASSERT_TRUE(relaunched) << why << context();
    screenshot("launcher-update-relaunched.png");
    auto running = processesOf(exe);
    ASSERT_EQ(running.size(), 1u) << "one launcher runs from " << exe << context();
    EXPECT_TRUE(has(environOf(running[0]), "EF_UPDATE_RELAY=1"));
    EXPECT_EQ((*relaunched)["version"], next);
    EXPECT_EQ((*relaunched)["badge"]["text"], "v" + next);
    EXPECT_EQ((*relaunched)["badge"]["gold"], false);
    EXPECT_EQ((*relaunched)["badge"]["title"], "Launcher v" + next);
    EXPECT_NE((*relaunched)["action"], "Update Launcher");
    EXPECT_FALSE(has((*relaunched)["statuses"].get<std::vector<std::string>>(), "A launcher update is waiting"))
        << "nothing is left staged";

    // On disk: the newer build in place of the old one, signature fetched, nothing staged or left over.
    EXPECT_TRUE(readAll(exe) == nextBuild) << exe << " is not the newer build";
    EXPECT_FALSE(stdfs::exists(appDir + "/.emberfield.update"));
    EXPECT_FALSE(stdfs::exists(appDir + "/.emberfield.update.minisig"));
    EXPECT_FALSE(stdfs::exists(appDir + "/.emberfield.old"));
    EXPECT_NE(readAll(appDir + "/launcher-update.log").find("in-process swap complete; relaunching"), std::string::npos)
        << context();
    std::string served = service_->log();
    EXPECT_NE(served.find("GET /launcher/" + file), std::string::npos) << served;
    EXPECT_NE(served.find("GET /launcher/" + file + ".minisig"), std::string::npos) << served;

    // The new launcher quits like any other.
    std::ofstream(dir_.sub("quit-now")) << "quit";
    for (auto end = std::chrono::steady_clock::now() + 60s; !processesOf(exe).empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(processesOf(exe).empty()) << "the new launcher did not quit" << context();
}

}  // namespace
}  // namespace ef

#else

#include "support/desktop.h"

TEST(LauncherUpdate, AClickReplacesTheLauncherAndTheNewOneShowsItsVersion) {
    EF_E2E_CANNOT_RUN("the launcher update needs the desktop shell, the demo service and the newer launcher (the demo preset)");
}

#endif
