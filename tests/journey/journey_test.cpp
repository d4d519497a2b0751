// The whole user journey in the real launcher window under Xvfb, against the demo service: register and sign
// in, choose the install folder, install the full game (release 1.0.0), update the files that changed in
// 1.1.0, play (the game's exit decides the action again), install an addon from the list with its
// dependency, install one from a local link and remove it, uninstall to the trash. The page is driven through
// its own controls by journey_driver.js; the test checks the page's status texts and questions as reported,
// and the files on disk. Saves a screenshot of the final state under test-artifacts/.
#include <gtest/gtest.h>

#if EF_JOURNEY

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "gamefiles/install.h"
#include "gamefiles/launch.h"
#include "journey/journey_support.h"

namespace ef {
namespace {

using namespace journey;

std::string runCapture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The command lines (arguments joined by spaces) of the processes that run the Windows program `exe`: Wine
// shows the program's own command line, with the path in its Windows form. Only those below the test's own
// folder count: other runs of the journey may play the same game beside this one.
std::vector<std::string> commandLinesNaming(const std::string& exe, const std::string& testDir) {
    std::string base = stdfs::path(exe).filename().string();
    std::string folder = stdfs::path(testDir).filename().string();
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (std::atoi(e->d_name) <= 0) continue;
            std::string cmd = readAll(std::string("/proc/") + e->d_name + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            std::string first = cmd.substr(0, cmd.find(' '));
            if (first.size() >= base.size() && first.compare(first.size() - base.size(), base.size(), base) == 0 &&
                first.find(folder) != std::string::npos)
                out.push_back(cmd);
        }
        ::closedir(d);
    }
    return out;
}

// A plain-http server on loopback that answers every GET with one ZIP archive, as an addon's download link.
class ZipServer {
public:
    explicit ZipServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~ZipServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) <= 0) break;
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lk(mu_);
                requests_.push_back(req.substr(0, req.find("\r\n")));
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
            std::string out = head + body_;
            for (size_t at = 0; at < out.size();) {
                ssize_t n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

std::map<std::string, std::string> fileHashes(const Json& manifest) {
    std::map<std::string, std::string> out;
    for (const auto& f : manifest["client_files"]) out[f["path"].get<std::string>()] = f["hash"].get<std::string>();
    return out;
}

std::string firstLine(const std::string& path) {
    std::string s = readAll(path);
    return s.substr(0, s.find('\n'));
}

std::string findFile(const std::string& root, const std::string& name) {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(root, ec))
        if (e.path().filename() == name) return e.path().string();
    return "";
}

class Journey : public journey::LauncherWindowTest {
protected:
    void SetUp() override {
        LauncherWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (auto [site, release] : {std::pair{"site-1", "1.0.0"}, std::pair{"site-2", "1.1.0"}}) {
            publish(site, {"--release", release});
            if (HasFatalFailure()) return;
        }
    }
};

TEST_F(Journey, SignInInstallUpdatePlayAddonsUninstall) {
    auto started = std::chrono::steady_clock::now();
    const std::string install = dir_.sub("install");
    const std::string game = install + "/Heronfold-Vyrn";
    const std::string addonsDir = game + "/Interface/AddOns";

    // What the update must fetch: the files whose content differs between the two releases.
    auto m1 = json::parseWhole(readAll(dir_.sub("site-1/manifest.json")));
    auto m2 = json::parseWhole(readAll(dir_.sub("site-2/manifest.json")));
    ASSERT_TRUE(m1 && m2);
    auto h1 = fileHashes(*m1), h2 = fileHashes(*m2);
    std::vector<std::string> changed;
    for (const auto& [path, hash] : h2)
        if (!h1.count(path) || h1[path] != hash) changed.push_back(path);
    ASSERT_GE(changed.size(), 2u);
    ASSERT_LT(changed.size(), h2.size()) << "some files must stay as they are";

    // The addon link: the Atlas Compass branch archive, served over plain http on loopback.
    std::string zipPath = findFile(dir_.sub("site-1"), "AtlasCompass-main.zip");
    ASSERT_FALSE(zipPath.empty());
    ZipServer link(readAll(zipPath));
    std::string linkUrl = "http://127.0.0.1:" + std::to_string(link.port()) + "/AtlasCompass-main.zip";

    serve("site-1");
    std::random_device rd;
    std::string username = "journey" + std::to_string(rd() % 100000000);
    std::string driver = writeDriver({{"PLAN", "journey"}, {"INSTALL_DIR", install}, {"USERNAME", username}, {"LINK_URL", linkUrl}, {"UPDATED_VERSION", "1.1.0"}});
    pid_t launcher = spawn({EF_LAUNCHER}, launcherEnv(driver), dir_.sub("launcher-out.txt"));
    ASSERT_GT(launcher, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && waitExit(pid, 0ms) < 0) killAndReap(pid);
        }
    } reap{launcher};
    PageLog page(dir_.sub("state.txt"));
    std::string why;
    auto context = [&] { return LauncherWindowTest::context(page); };

    // Registered through the demo registration API, then signed in; the session is kept as the page stores it.
    auto signedIn = page.step("signedIn", 90s, why);
    ASSERT_TRUE(signedIn) << why << context();
    EXPECT_NE((*signedIn)["registered"].get<std::string>().find(username), std::string::npos) << signedIn->dump();
    EXPECT_EQ((*signedIn)["session"]["name"], username);
    EXPECT_NE(readAll(home_ + "/accounts.json").find(username), std::string::npos) << "the service kept the account";
    expectThePageUsedTheTestsPort();

    // The folder typed into the settings dialog reaches the back end's settings file.
    auto folderSet = page.step("folderSet", 20s, why);
    ASSERT_TRUE(folderSet) << why << context();
    EXPECT_EQ((*folderSet)["action"], "Install");
    auto settings = json::parseWhole(readAll(dir_.sub("config/Emberfield/settings.json")));
    ASSERT_TRUE(settings) << readAll(dir_.sub("config/Emberfield/settings.json"));
    EXPECT_EQ((*settings)["install_dir"], install);
    EXPECT_EQ((*settings)["launch_args"], "-console");

    // A fresh folder: every file differs, so the full game installs without a question.
    auto installed = page.step("installed", 120s, why);
    ASSERT_TRUE(installed) << why << context();
    EXPECT_EQ((*installed)["asked"], 0) << "no question before a first full install";
    EXPECT_EQ((*installed)["done"]["sub"].get<std::string>(), "SHA-256 verified · Installed to " + install);
    EXPECT_EQ((*installed)["action"], "Play");
    EXPECT_TRUE(stdfs::exists(game + "/Vyrn.exe"));
    EXPECT_EQ(firstLine(game + "/Data/release.txt").find("1.0.0") != std::string::npos, true) << readAll(game + "/Data/release.txt");
    for (const auto& [path, hash] : h1) EXPECT_TRUE(stdfs::exists(install + "/" + path)) << path;

    // Release 1.1.0 goes live; the check asks before updating only the changed files.
    auto before = stdfs::last_write_time(game + "/Vyrn.exe");
    serve("site-2");
    auto updated = page.step("updated", 90s, why);
    ASSERT_TRUE(updated) << why << context();
    EXPECT_EQ((*updated)["asked"]["message"].get<std::string>(),
              std::to_string(changed.size()) + " of " + std::to_string(h2.size()) +
                  " files need updating.\n\nInstall the update now?");
    EXPECT_EQ((*updated)["asked"]["ok"], "Install update");
    EXPECT_EQ((*updated)["done"]["sub"], "Client 1.1.0");
    EXPECT_NE(firstLine(game + "/Data/release.txt").find("1.1.0"), std::string::npos) << readAll(game + "/Data/release.txt");
    for (const auto& path : changed)
        EXPECT_EQ(readAll(install + "/" + path), readAll(dir_.sub("site-2/" + path))) << path << " was updated";
    EXPECT_EQ(stdfs::last_write_time(game + "/Vyrn.exe"), before) << "an unchanged file was left alone";
    std::string log = service_->log();
    for (const auto& path : changed) EXPECT_NE(log.find("GET /" + path), std::string::npos) << path << "\n" << log;
    EXPECT_EQ(log.find("full-game.zip"), std::string::npos) << "the update fetched no archive:\n" << log;

    // Play: the Windows game starts through Wine with the launch arguments; when it ends, the action is decided
    // again. The first start of the install's Wine prefix runs wineboot, which takes a while: wait generously.
    ASSERT_TRUE(isWindowsProgram(game + "/Vyrn.exe")) << "the demo service published the native stand-in: mingw-w64 is missing";
    auto launched = page.step("launched", 30s, why);
    ASSERT_TRUE(launched) << why << context();
    std::string xdotool = findProgram("xdotool");
    ASSERT_FALSE(xdotool.empty()) << "xdotool is missing (package xdotool)";
    std::string window;
    for (int i = 0; i < 3000 && window.empty(); ++i) {
        window = runCapture("DISPLAY=" + xvfb_.display() + " " + xdotool +
                            " search --onlyvisible --name '^Heronfold Vyrn \\(demo\\)$' 2>/dev/null");
        if (window.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(window.empty()) << "the game's window did not show" << context();
    window = window.substr(0, window.find('\n'));
    std::vector<std::string> games = commandLinesNaming(game + "/Vyrn.exe", dir_.path());
    ASSERT_EQ(games.size(), 1u) << "the game runs once" << context();
    EXPECT_NE(games[0].find("-console"), std::string::npos) << "the launch arguments were passed: " << games[0];
    auto whileRunning = page.statuses();
    EXPECT_EQ(std::count(whileRunning.begin(), whileRunning.end(), "You are up to date"), 0)
        << "the action is decided again only when the game ends";
    struct StopWine {
        std::string prefixes;
        ~StopWine() {
            std::error_code ec;
            for (const auto& p : stdfs::directory_iterator(prefixes, ec))
                (void)std::system(("WINEPREFIX='" + p.path().string() + "' wineserver -k >/dev/null 2>&1").c_str());
        }
    } stopWine{dir_.sub("data/Emberfield/prefixes")};
    screenshot("journey-game.png");
    // The player closes the game with a click in its window.
    (void)runCapture("DISPLAY=" + xvfb_.display() + " " + xdotool + " mousemove --window " + window + " 100 100 click 1");
    auto played = page.step("played", 60s, why);
    ASSERT_TRUE(played) << why << context();
    std::optional<Json> exited;
    for (const auto& j : page.lines())
        if (j.contains("gameExited")) exited = j["gameExited"];
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["code"], 0);
    EXPECT_EQ((*played)["decided"]["sub"], "Client 1.1.0");
    EXPECT_EQ((*played)["recorded"], "1.1.0") << "the decision recorded the updated release";
    EXPECT_EQ((*played)["action"], "Play");

    // An addon from the list with its dependency, each asked for, the dependency installed first.
    auto addon = page.step("addonInstalled", 60s, why);
    ASSERT_TRUE(addon) << why << context();
    std::string first = (*addon)["asked"][0]["message"].get<std::string>();
    std::string second = (*addon)["asked"][1]["message"].get<std::string>();
    EXPECT_EQ(first.rfind("Install \"Quest Ledger\"?", 0), 0u) << first;
    EXPECT_NE(first.find("Requires: LibEmber — they will be installed first."), std::string::npos) << first;
    EXPECT_EQ(second.rfind("Install \"LibEmber\"?", 0), 0u) << second;
    for (const char* folder : {"LibEmber", "QuestLedger", "QuestLedger_Options"})
        EXPECT_TRUE(stdfs::is_directory(addonsDir + "/" + folder)) << folder;
    EXPECT_TRUE(stdfs::exists(addonsDir + "/QuestLedger/QuestLedger.toc"));
    auto statuses = page.statuses();
    auto at = [&](const std::string& s) { return std::find(statuses.begin(), statuses.end(), s) - statuses.begin(); };
    EXPECT_LT(at("Installed LibEmber"), at("Installed Quest Ledger")) << "the dependency came first";

    // From a link: the branch archive lands without its "-main" suffix, then the list removes it. The driver
    // waits at each gate until the test has looked at the files.
    auto linked = page.step("linkInstalled", 60s, why);
    ASSERT_TRUE(linked) << why << context();
    EXPECT_EQ((*linked)["done"]["sub"], "Extracted to " + addonsDir);
    EXPECT_EQ((*linked)["modalOpen"], false);
    auto requests = link.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /AtlasCompass-main.zip HTTP/1.1");
    EXPECT_TRUE(stdfs::exists(addonsDir + "/AtlasCompass/AtlasCompass.toc"));
    EXPECT_FALSE(stdfs::exists(addonsDir + "/AtlasCompass-main"));
    stdfs::create_directories(addonsDir + "/JourneyGateRemove");  // the driver goes on
    auto removed = page.step("linkRemoved", 30s, why);
    ASSERT_TRUE(removed) << why << context();
    EXPECT_EQ((*removed)["asked"]["message"], "Remove \"Atlas Compass\" from your install?\n\nThis deletes:\n" + addonsDir + "/AtlasCompass");
    EXPECT_FALSE(stdfs::exists(addonsDir + "/AtlasCompass"));
    EXPECT_FALSE(stdfs::exists(addonsDir + "/AtlasCompass-main"));
    EXPECT_TRUE(stdfs::is_directory(addonsDir + "/QuestLedger")) << "the other addons stay";
    stdfs::create_directories(addonsDir + "/JourneyGateUninstall");

    // Uninstall: only the game folder goes, into the user's trash.
    auto uninstalled = page.step("uninstalled", 60s, why);
    ASSERT_TRUE(uninstalled) << why << context();
    EXPECT_EQ((*uninstalled)["asked"]["ok"], "Uninstall");
    EXPECT_EQ((*uninstalled)["done"]["sub"], game);
    EXPECT_EQ((*uninstalled)["action"], "Install");
    EXPECT_FALSE(stdfs::exists(game));
    EXPECT_TRUE(stdfs::is_directory(install)) << "the install folder itself stays";
    EXPECT_TRUE(stdfs::exists(dir_.sub("data/Trash/files/Heronfold-Vyrn/Vyrn.exe")));
    EXPECT_TRUE(stdfs::exists(dir_.sub("data/Trash/files/Heronfold-Vyrn/Interface/AddOns/QuestLedger")));
    EXPECT_TRUE(stdfs::exists(dir_.sub("data/Trash/info/Heronfold-Vyrn.trashinfo")));
    // The game's Wine prefix went to the trash with it.
    std::string prefix = dir_.sub("data/Emberfield/prefixes/" + installRecordName(install));
    EXPECT_FALSE(stdfs::exists(prefix));
    EXPECT_TRUE(stdfs::exists(dir_.sub("data/Trash/files/" + installRecordName(install) + "/drive_c")));

    ASSERT_TRUE(page.step("done", 10s, why)) << why << context();
    screenshot("journey-final.png");

    std::ofstream(dir_.sub("quit-now")) << "quit";
    int rc = waitExit(launcher, 30s);
    EXPECT_EQ(rc, 0) << "quit ends the launcher with code 0";
    reap.pid = -1;

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::ofstream(artifacts_ + "/journey-figures.txt") << "whole journey: " << seconds << " s\n";
    std::cout << "whole journey: " << seconds << " s\n";
}

}  // namespace
}  // namespace ef

#else

#include "support/desktop.h"

TEST(Journey, SignInInstallUpdatePlayAddonsUninstall) {
    EF_E2E_CANNOT_RUN("the journey needs the desktop shell and the demo service (the demo preset)");
}

#endif
