// Shared by the tests that drive the real launcher window: a private X display, the demo service with the
// keys the demo build trusts, the launcher started with a page driver injected, and the driver's reports.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "content/documents.h"
#include "core/json_rules.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace ef::journey {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readAll(const std::string& path) { return test::readFile(path); }
using test::findProgram;
using test::killAndReap;
using test::spawn;
using test::waitExit;
using test::Xvfb;

// The driver's reports: one JSON object per line in the test state file.
class PageLog {
public:
    explicit PageLog(std::string path) : path_(std::move(path)) {}

    std::vector<Json> lines() const {
        std::vector<Json> out;
        std::istringstream in(readAll(path_));
        std::string line;
        while (std::getline(in, line)) {
            auto j = json::parseWhole(line);
            if (j && j->is_object()) out.push_back(*j);
        }
        return out;
    }

    // The report of the finished step `name`; nothing when the driver failed or time ran out (the reason
    // is in `why`).
    std::optional<Json> step(const std::string& name, std::chrono::seconds limit, std::string& why) const {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& j : lines()) {
                if (j.contains("step") && j["step"] == name) return j;
                if (j.contains("failed")) {
                    why = "the driver stopped: " + j["failed"].get<std::string>();
                    return std::nullopt;
                }
            }
            if (std::chrono::steady_clock::now() >= end) {
                why = "no report of step \"" + name + "\" in time";
                return std::nullopt;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // Why the driver stopped, once it has.
    std::optional<std::string> failure() const {
        for (const auto& j : lines())
            if (j.contains("failed")) return "the driver stopped: " + j["failed"].get<std::string>();
        return std::nullopt;
    }

    // Every status text the page showed, in order.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& j : lines())
            if (j.contains("status") && j["status"].is_object()) out.push_back(j["status"]["message"].get<std::string>());
        return out;
    }

private:
    std::string path_;
};

inline int originPort() {
    std::string origin(build::kContentOrigin);
    return std::stoi(origin.substr(origin.rfind(':') + 1));
}

// A loopback port that no one listens on now, for the test's own demo service.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Holds the built-in origin's port on the loopback addresses (where no one else does yet) for the life of the
// object, so that the window tests always run as they must when another demo service runs: a client that
// comes here anyway is turned away at once.
class PortHolder {
public:
    explicit PortHolder(int port) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        v6.sin6_addr = in6addr_loopback;
        listen(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        listen(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
        thread_ = std::thread([this] { loop(); });
    }
    ~PortHolder() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

private:
    void listen(int family, const sockaddr* a, socklen_t len) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (fd >= 0 && ::bind(fd, a, len) == 0 && ::listen(fd, 16) == 0)
            fds_.push_back(fd);
        else if (fd >= 0)
            ::close(fd);  // someone else holds it: all the better for the test
    }
    void loop() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (p.empty() || ::poll(p.data(), p.size(), 100) <= 0) {
                if (p.empty()) std::this_thread::sleep_for(100ms);
                continue;
            }
            for (const auto& q : p)
                if (q.revents & POLLIN)
                    if (int c = ::accept4(q.fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
        }
    }

    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The processes whose program is `exe`.
inline std::vector<pid_t> processesOf(const std::string& exe) {
    std::vector<pid_t> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::error_code ec;
            auto target = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && target.string() == exe) out.push_back(pid);
        }
        ::closedir(d);
    }
    return out;
}

// A test of the real launcher window: its own X display, folders for the launcher's configuration and data,
// and a demo home of its own holding the keys and certificate that the demo build trusts, so that the
// accounts and published sites stay in the temporary folder.
class LauncherWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!build::kTestHooks) EF_E2E_CANNOT_RUN("the window tests need a build with test hooks");
        // The demo service of the test runs on a free port, whatever holds the built-in one.
        port_ = freePort();
        ASSERT_GT(port_, 0) << "no free loopback port";
        auto origin = originWithPort(build::kContentOrigin, std::to_string(port_));
        ASSERT_TRUE(origin);
        origin_ = *origin;
        ASSERT_TRUE(xvfb_.start()) << "Xvfb could not start (package xvfb)";
        for (const char* d : {"config", "data", "cache", "home", "runtime", "install"}) stdfs::create_directories(dir_.sub(d));
        stdfs::permissions(dir_.sub("runtime"), stdfs::perms::owner_all);
        stdfs::create_directories(artifacts_);

        home_ = dir_.sub("demo-home");
        stdfs::create_directories(home_);
        for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key", "server-backup.key", "pins.txt", "minisign.pub", "minisign.key"}) {
            std::error_code ec;
            stdfs::copy_file(std::string(EF_DEMO_HOME_DIR) + "/" + f, home_ + "/" + f, ec);
        }
    }

    // `ef-demo publish` into the site folder `site` of the test, with more options.
    void publish(const std::string& site, const std::vector<std::string>& options) {
        std::vector<std::string> argv{EF_DEMO_EXE, "publish", "--home", home_, "--site", dir_.sub(site), "--base-url", origin_};
        argv.insert(argv.end(), options.begin(), options.end());
        auto r = test::run(argv);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }

    void serve(const std::string& site) {
        service_.reset();
        service_ = std::make_unique<test::Service>(
            std::vector<std::string>{EF_DEMO_EXE, "serve", "--home", home_, "--site", dir_.sub(site), "--port", std::to_string(port_)},
            "listening on ");
        ASSERT_TRUE(service_->ready()) << service_->log();
    }

    // The page driver with its __NAME__ placeholders filled in. Written whole and then renamed into place:
    // a launcher that starts meanwhile reads the old driver or the new one, never half of one.
    std::string writeDriver(const std::map<std::string, std::string>& values) {
        std::string js = readAll(EF_JOURNEY_DRIVER);
        for (const auto& [key, value] : values) {
            std::string mark = "__" + key + "__";
            for (size_t at = js.find(mark); at != std::string::npos; at = js.find(mark, at + value.size()))
                js.replace(at, mark.size(), value);
        }
        std::string path = dir_.sub("driver.js");
        std::ofstream(path + ".new") << js;
        stdfs::rename(path + ".new", path);
        return path;
    }

    std::vector<std::string> launcherEnv(const std::string& driver) {
        return {"PATH=/usr/bin:/bin",
                "HOME=" + dir_.sub("home"),
                "DISPLAY=" + xvfb_.display(),
                "XDG_CONFIG_HOME=" + dir_.sub("config"),
                "XDG_DATA_HOME=" + dir_.sub("data"),
                "XDG_CACHE_HOME=" + dir_.sub("cache"),
                "XDG_RUNTIME_DIR=" + dir_.sub("runtime"),
                "NO_AT_BRIDGE=1",
                // The game runs through Wine: no offer to fetch its .NET and HTML engines when the prefix is made.
                "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
                "EF_TEST_CONTENT_PORT=" + std::to_string(port_),
                "EF_TEST_SCRIPT=" + driver,
                "EF_TEST_STATE=" + dir_.sub("state.txt"),
                "EF_TEST_OPENED_URLS=" + dir_.sub("opened.txt"),
                "EF_TEST_QUIT_FILE=" + dir_.sub("quit-now")};
    }

    std::string launcherLog() { return readAll(dir_.sub("config/Emberfield/launcher.log")); }

    // The statuses the page showed, the launcher's log and the end of the service's, for a failure message.
    std::string context(const PageLog& page) {
        std::string s = "\nstatuses:";
        for (const auto& j : page.lines())
            if (j.contains("status") && j["status"].is_object())
                s += "\n  " + j["status"]["message"].get<std::string>() + " | " + j["status"]["sub"].get<std::string>();
        std::string log = service_ ? service_->log() : "";
        return s + "\nlauncher log:\n" + launcherLog() + "\nservice log (tail):\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }

    // Once the launcher ran: the page reached the test's port too, from the start page's inline script, which
    // fetches the sign-in wallpaper only when the policy admits the script as served for this port.
    void expectThePageUsedTheTestsPort() {
        std::string served = service_ ? service_->log() : "";
        EXPECT_NE(served.find("GET /wallpapers/"), std::string::npos) << "no wallpaper fetched from the test's port:\n" << served;
    }

    void screenshot(const std::string& name) {
        std::string import = findProgram("import");
        if (import.empty()) return;
        pid_t p = spawn({import, "-display", xvfb_.display(), "-window", "root", artifacts_ + "/" + name}, {"PATH=/usr/bin:/bin"});
        if (p > 0 && waitExit(p, 20s) < 0) killAndReap(p);
    }

    test::TempDir dir_;
    PortHolder builtInPort_{originPort()};
    Xvfb xvfb_;
    int port_ = 0;
    std::string origin_;  // the content origin of this test: the built-in one on port_
    std::string home_;
    std::unique_ptr<test::Service> service_;
    std::string artifacts_ = std::string(EF_SOURCE_DIR) + "/test-artifacts";
};

}  // namespace ef::journey
