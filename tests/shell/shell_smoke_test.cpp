// The real launcher under Xvfb: the embedded page loads, a bound call and an event round-trip, the page
// cannot leave its origin or reach the bridge from elsewhere, a second start hands over, local storage
// lasts across runs, and quit ends the process with code 0. Also saves a screenshot and the start-up
// and memory figures under test-artifacts/.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "core/json_rules.h"
#include "support/desktop.h"
#include "support/temp_dir.h"

namespace ef {
namespace {

using namespace std::chrono_literals;
using test::findProgram;
using test::killAndReap;
using test::spawn;
using test::waitExit;
using test::Xvfb;
std::string readAll(const std::string& path) { return test::readFile(path); }

// Wall-clock time, because the page reports its load time from performance.timeOrigin, which also
// counts from the epoch. A steady clock could not be compared with that.
long long nowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs the command through the shell and returns its standard output; callers add 2>&1 where they
// want error text in their failure messages. The exit status is dropped, and a command that cannot
// be started gives an empty string.
std::string runCapture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The page's test messages, one JSON object per line, merged into one record.
class PageState {
public:
    explicit PageState(std::string path) : path_(std::move(path)) {}
    // Waits until a line with `key` has arrived.
    std::optional<Json> waitFor(const std::string& key, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::istringstream in(readAll(path_));
            std::string line;
            while (std::getline(in, line)) {
                // A last line that is only half written does not parse; it is passed over now and
                // read again in full on a later turn.
                auto j = json::parseWhole(line);
                if (j && j->is_object() && j->contains(key)) return (*j)[key];
            }
            // Checked after the reading, so even a very short limit gets one full look at the
            // file.
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
    }

private:
    std::string path_;
};

// A loopback listener that counts every connection: a foreign address the page must never reach.
class HitCounter {
public:
    HitCounter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes the system pick a free one;
        // getsockname then tells which it was. Runs side by side thus don't compete for a fixed
        // port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                // The wait is limited to 100 ms so that the loop sees `stop_` soon. A plain accept
                // would block for good when nobody connects, and the destructor would hang in
                // join.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        // Counted on connection, before anything is read, so even a request that
                        // is never sent counts as a hit.
                        ++hits_;
                        ::close(c);
                    }
                }
            }
        });
    }
    ~HitCounter() {
        // The thread has to end before the socket is closed, or it could poll a descriptor number
        // that has meanwhile been given to something else.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int hits() const { return hits_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Written by the listening thread and read by the test while it runs, hence atomic, as is the
    // stop flag.
    std::atomic<int> hits_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Rss counts a shared page in full for each process, so its sum over a process tree is too high.
// Pss divides such a page among the processes using it, which makes its sum the fairer figure.
struct Memory {
    long long rssKb = 0, pssKb = 0;
    int processes = 0;
};

// The launcher and every process below it (the web and network processes), from /proc.
Memory treeMemory(pid_t root) {
    // Maps each process to its parent. It is filled completely first, because /proc lists
    // processes without regard to their place in the tree.
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            // Entries such as "self" or "meminfo" give 0 and are skipped.
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
            // The program name stands in parentheses and may itself hold blanks or a closing
            // parenthesis, so the fields are counted from the last one. After ") " come the state
            // and then the parent's id.
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream in(stat.substr(close + 2));
            char state;
            pid_t ppid;
            in >> state >> ppid;
            parent[pid] = ppid;
        }
        ::closedir(d);
    }
    Memory m;
    // Climbs from each process towards the top and counts it if the climb meets `root`, which
    // includes `root` itself. If a parent is not in the map, the climb goes to 0 and the process
    // is left out.
    for (auto [pid, pp] : parent) {
        pid_t p = pid;
        while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
        if (p != root) continue;
        std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        std::string key;
        long long v;
        std::string unit;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            // The heading line has no number as its second word and is passed over here.
            if (!(l >> key >> v)) continue;
            if (key == "Rss:") m.rssKb += v;
            if (key == "Pss:") m.pssKb += v;
        }
        ++m.processes;
    }
    return m;
}

// Builds the script that tests the page from inside and posts each finding under its own key. The
// attempts to reach the foreign address come last; 1.2 seconds after them a timer posts `still`
// and has two events emitted. `still` therefore marks the end of the attempts, and the tests wait
// for it before they judge them. The script ends the launcher only when the test's quit event
// arrives.
std::string probeScript(int foreignPort) {
    std::string s = R"JS((() => {
  const post = (o) => window.webkit.messageHandlers.efTest.postMessage(JSON.stringify(o));
  const foreign = 'http://127.0.0.1:__PORT__';
  window.addEventListener('load', async () => {
    const nav = performance.getEntriesByType('navigation')[0];
    post({ load: performance.timeOrigin + (nav ? nav.loadEventStart : performance.now()) });
    post({ stored: localStorage.getItem('ef-smoke') });
    localStorage.setItem('ef-smoke', 'kept');
    const ef = window.emberfield;
    post({ bridge: !!ef && typeof ef.app.AppVersion === 'function' && typeof ef.shell.on === 'function' });
    ef.shell.on('download-progress', (p) => post({ event: p }));
    const off = ef.shell.on('extract-progress', (p) => post({ unsubscribedEventArrived: p }));
    off();
    try { post({ version: await ef.app.AppVersion() }); } catch (e) { post({ version: 'rejected: ' + e }); }
    try { await ef.app.AppVersion(1); post({ badArgs: 'resolved' }); } catch (e) { post({ badArgs: e }); }
    // Calls overlap, a method without result resolves with nothing, and an unbound name is refused.
    try {
      const r = await Promise.all([ef.app.AppVersion(), ef.app.GetLaunchArgs(), ef.app.CancelOperation(), ef.app.AppVersion()]);
      post({ overlap: [r[0], typeof r[1], r[2] === undefined ? 'undefined' : typeof r[2], r[3]] });
    } catch (e) { post({ overlap: 'rejected: ' + e }); }
    document.addEventListener('emberfield-bridge-reply', (e) => {
      const m = JSON.parse(e.detail);
      if (m.id === 987654321) post({ unbound: m });
    });
    document.dispatchEvent(new CustomEvent('emberfield-bridge-call',
      { detail: JSON.stringify({ id: 987654321, kind: 'app', name: 'NoSuchMethod', args: [] }) }));
    try { post({ position: await ef.shell.windowGetPosition() }); } catch (e) { post({ position: String(e) }); }
    try { await ef.shell.openURL('file:///etc/passwd'); post({ openFile: 'resolved' }); } catch (e) { post({ openFile: e }); }
    try { await ef.shell.openURL('https://news.example/post'); post({ openHttps: 'resolved' }); } catch (e) { post({ openHttps: e }); }
    // The page's own world has no way to the handler, and a subframe gets no bridge at all.
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const fw = frame.contentWindow;
    post({ pageWorldHandler: typeof (window.webkit.messageHandlers.efBridge),
           frameBridge: typeof fw.emberfield,
           frameHandler: typeof (fw.webkit && fw.webkit.messageHandlers && fw.webkit.messageHandlers.efBridge) });
    // The page's CSP holds: an inline script added later does not run.
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.append(inline);
    // Outside addresses: a frame, a new window and the top frame itself.
    const outside = document.createElement('iframe');
    outside.src = foreign + '/frame';
    document.body.append(outside);
    const popup = window.open(foreign + '/popup');
    post({ popup: popup === null ? 'null' : 'window' });
    setTimeout(() => { location.href = foreign + '/top'; }, 100);
    setTimeout(() => {
      post({ inlineRan: window.__inlineRan === true, still: location.href });
      frame.remove();
      outside.remove();
      window.webkit.messageHandlers.efTest.postMessage('emit ' + JSON.stringify(
        { name: 'download-progress', payload: { file: 'a.bin', received: 5, total: 10, percent: 50 } }));
      window.webkit.messageHandlers.efTest.postMessage('emit ' + JSON.stringify(
        { name: 'extract-progress', payload: { file: 'b', received: 1, total: 1, percent: 100 } }));
    }, 1200);
    window.addEventListener('emberfield-test-quit', () => { post({ quitting: true }); ef.shell.quit(); });
  });
})();
)JS";
    // Fills in the port for the one placeholder, which is 8 characters long.
    s.replace(s.find("__PORT__"), 8, std::to_string(foreignPort));
    return s;
}

// Gives each test its own X server and its own folder for settings, cache and state, so no test
// sees the storage or the running launcher of another.
class ShellSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        if (!EF_SHELL_GTK) EF_E2E_CANNOT_RUN("this build has no desktop shell");
        if (!build::kTestHooks) EF_E2E_CANNOT_RUN("the smoke test needs a build with test hooks");
        ASSERT_TRUE(xvfb_.start()) << "Xvfb could not start (package xvfb)";
        std::filesystem::create_directories(dir_.sub("config"));
        std::filesystem::create_directories(dir_.sub("runtime"));
        // The runtime folder has to be accessible to its owner alone, as the desktop convention
        // for XDG_RUNTIME_DIR demands.
        std::filesystem::permissions(dir_.sub("runtime"), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(artifacts_);
    }

    // Launchers started with this list share one profile and one quit file, which lets a second
    // start find the first; only the script and the state file are chosen per start. No session
    // bus is named here, so a test that needs one adds its address.
    std::vector<std::string> env(const std::string& probe, const std::string& state) {
        return {"PATH=/usr/bin:/bin",
                "HOME=" + dir_.path(),
                "DISPLAY=" + xvfb_.display(),
                "XDG_CONFIG_HOME=" + dir_.sub("config"),
                "XDG_RUNTIME_DIR=" + dir_.sub("runtime"),
                "XDG_CACHE_HOME=" + dir_.sub("cache"),
                "NO_AT_BRIDGE=1",
                "EF_TEST_SCRIPT=" + probe,
                "EF_TEST_STATE=" + state,
                "EF_TEST_OPENED_URLS=" + dir_.sub("opened.txt"),
                "EF_TEST_QUIT_FILE=" + dir_.sub("quit-now")};
    }

    std::string writeProbe(const std::string& name, int port) {
        std::string p = dir_.sub(name);
        std::ofstream(p) << probeScript(port);
        return p;
    }

    // Asks every running launcher's page to quit (through the bridge's quit call).
    void askPagesToQuit() { std::ofstream(dir_.sub("quit-now")) << "quit"; }
    // The quit file stays until it is removed. It has to go before another launcher is started on
    // the same folder, or that one would be asked to quit as well.
    void clearQuit() { std::filesystem::remove(dir_.sub("quit-now")); }

    test::TempDir dir_;
    Xvfb xvfb_;
    std::string launcher_ = EF_LAUNCHER;
    std::string artifacts_ = std::string(EF_SOURCE_DIR) + "/test-artifacts";
};

TEST_F(ShellSmoke, PageBridgeEventsOriginSecondStartAndQuit) {
    HitCounter foreign;
    std::string state = dir_.sub("state1.txt");
    auto probe = writeProbe("probe1.js", foreign.port());
    // Taken right before the start, so the measured time includes starting the process and not
    // just loading the page.
    long long execMs = nowEpochMs();
    pid_t pid = spawn({launcher_}, env(probe, state));
    ASSERT_GT(pid, 0);
    PageState page(state);

    auto load = page.waitFor("load", 60s);
    ASSERT_TRUE(load) << "the page never loaded; log:\n" << readAll(dir_.sub("config/Emberfield/launcher.log"));
    // The page posts its load time in milliseconds since the epoch, with a fraction; the start
    // time is in the same unit, so the difference is the start-up time.
    long long coldMs = static_cast<long long>(load->get<double>()) - execMs;

    auto bridge = page.waitFor("bridge", 10s);
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->get<bool>());
    auto version = page.waitFor("version", 10s);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, std::string(build::kVersion));
    auto badArgs = page.waitFor("badArgs", 10s);
    ASSERT_TRUE(badArgs);
    EXPECT_EQ(*badArgs, "AppVersion expects 0 argument(s), got 1") << "a rejection is the message text alone";
    auto overlap = page.waitFor("overlap", 10s);
    ASSERT_TRUE(overlap);
    // The calls were under way together, yet each answer has to arrive at its own call: version,
    // text, nothing, version. Comparing the dumps checks values and order at once.
    EXPECT_EQ(overlap->dump(), Json::array({std::string(build::kVersion), "string", "undefined", std::string(build::kVersion)}).dump());
    auto unbound = page.waitFor("unbound", 10s);
    ASSERT_TRUE(unbound);
    EXPECT_EQ((*unbound)["ok"], false);
    EXPECT_EQ((*unbound)["value"], "no bound method named \"NoSuchMethod\"");
    auto pos = page.waitFor("position", 10s);
    ASSERT_TRUE(pos);
    ASSERT_TRUE(pos->is_object()) << pos->dump();
    // The test screen is 1280 by 800, so a window of 1100 by 680 stands at 90 and 60 when centred.
    EXPECT_EQ((*pos)["x"], (1280 - 1100) / 2) << "the window opens centred";
    EXPECT_EQ((*pos)["y"], (800 - 680) / 2);
    auto openFile = page.waitFor("openFile", 10s);
    ASSERT_TRUE(openFile);
    EXPECT_NE(openFile->get<std::string>().find("only http and https"), std::string::npos);
    auto openHttps = page.waitFor("openHttps", 10s);
    ASSERT_TRUE(openHttps);
    EXPECT_EQ(*openHttps, "resolved");
    // Exactly one line: the https address was handed on and the file address, tried before it, was
    // not. The file is read only after the page has its answer, when the line must already be
    // there.
    EXPECT_EQ(readAll(dir_.sub("opened.txt")), "https://news.example/post\n");

    // The bridge answers only the packaged top frame's private world.
    auto stored = page.waitFor("stored", 10s);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->is_null()) << "a fresh profile starts with empty local storage";
    auto iso = page.waitFor("pageWorldHandler", 10s);
    ASSERT_TRUE(iso);
    EXPECT_EQ(*iso, "undefined");
    // These keys come in the same message as the one just waited for, so a second is plenty. The
    // empty fallback differs from "undefined", which makes a missing answer fail too.
    EXPECT_EQ(page.waitFor("frameBridge", 1s).value_or(""), "undefined");
    EXPECT_EQ(page.waitFor("frameHandler", 1s).value_or(""), "undefined");
    EXPECT_EQ(page.waitFor("popup", 1s).value_or(""), "null");

    // Posted only after the attempts to leave the page have had over a second to take effect.
    // Asking earlier could find the address unchanged simply because nothing had happened yet.
    auto still = page.waitFor("still", 10s);
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, "emberfield://app/index.html") << "the top frame stayed on the packaged page";
    // The fallback is true, so a missing answer fails the check instead of passing for a script
    // that did not run.
    EXPECT_EQ(page.waitFor("inlineRan", 1s).value_or(true), false) << "the CSP header is in force";
    auto event = page.waitFor("event", 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["percent"], 50);
    EXPECT_EQ((*event)["file"], "a.bin");

    // Idle page: the figures and a screenshot.
    std::this_thread::sleep_for(1500ms);
    // Measured after a pause without page activity and before the second start, whose processes
    // would disturb the figures.
    Memory mem = treeMemory(pid);
    std::string shot = artifacts_ + "/shell-smoke.png";
    std::string import = findProgram("import");
    // The picture is an extra: without the tool the test goes on and simply leaves none.
    if (!import.empty()) runCapture(import + " -display " + xvfb_.display() + " -window root " + shot + " 2>&1");

    // The window as the desktop sees it: fixed 1100 × 680, no frame, the 256 px icon.
    std::string hints = runCapture("xprop -display " + xvfb_.display() + " -name Emberfield WM_NORMAL_HINTS _MOTIF_WM_HINTS 2>&1");
    EXPECT_NE(hints.find("minimum size: 1100 by 680"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 1100 by 680"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << "no decorations: " << hints;
    std::string icon = runCapture("xprop -display " + xvfb_.display() + " -name Emberfield -notype 32c _NET_WM_ICON 2>&1 | cut -c1-40");
    EXPECT_EQ(icon.rfind("_NET_WM_ICON = 256, 256,", 0), 0u) << icon;

    // A second start hands over and ends with 0, leaving one window.
    pid_t second = spawn({launcher_}, env(probe, dir_.sub("state-second.txt")));
    ASSERT_GT(second, 0);
    // A negative result means that the process has not ended in time. It is then killed so that it
    // doesn't outlive the test, and the check below still fails on the negative code.
    int secondRc = waitExit(second, 20s);
    if (secondRc < 0) killAndReap(second);
    EXPECT_EQ(secondRc, 0);
    std::string tree = runCapture("xwininfo -display " + xvfb_.display() + " -root -tree 2>&1");
    size_t windows = 0;
    // Windows titled "Emberfield" (the class name also appears on GTK's hidden client-leader window).
    const std::string titled = "\"Emberfield\": (";
    // Starts each search one character after the last match, so every titled window is counted
    // once.
    for (size_t at = tree.find(titled); at != std::string::npos; at = tree.find(titled, at + 1)) ++windows;
    EXPECT_EQ(windows, 1u) << tree;
    // The second start was given a state file of its own, so any message from a page of its own
    // would have created it.
    EXPECT_FALSE(std::filesystem::exists(dir_.sub("state-second.txt"))) << "the second start loaded no page";
    EXPECT_TRUE(page.waitFor("shown", 10s)) << "the first launcher was asked to show its window";

    // The event in question was emitted right after the one already received, so a short wait is
    // enough to catch it.
    EXPECT_FALSE(page.waitFor("unsubscribedEventArrived", 100ms)) << "an unsubscribed handler got an event";
    askPagesToQuit();
    ASSERT_TRUE(page.waitFor("quitting", 30s));
    int rc = waitExit(pid, 20s);
    if (rc < 0) killAndReap(pid);
    EXPECT_EQ(rc, 0) << "quit ends the launcher with code 0";
    // Read after the launcher has ended, when no late connection can be added to the count.
    EXPECT_EQ(foreign.hits(), 0) << "the page reached an outside address";
    std::string log = readAll(dir_.sub("config/Emberfield/launcher.log"));
    EXPECT_NE(log.find("tray: no session bus"), std::string::npos) << "the log says why there is no tray:\n" << log;
    // Shows that the page did try to leave and was refused. Without this line, a count of zero
    // hits could also mean that the attempt was never made.
    EXPECT_NE(log.find("shell: refused navigation to http://127.0.0.1"), std::string::npos) << log;

    clearQuit();
    // A warm start on the same profile: local storage kept, and the second start-up time.
    std::string state2 = dir_.sub("state2.txt");
    // A new script name and a new state file keep the first run's messages from answering for the
    // second; only the profile is shared.
    auto probe2 = writeProbe("probe2.js", foreign.port());
    long long exec2 = nowEpochMs();
    pid_t again = spawn({launcher_}, env(probe2, state2));
    PageState page2(state2);
    auto load2 = page2.waitFor("load", 60s);
    ASSERT_TRUE(load2);
    long long warmMs = static_cast<long long>(load2->get<double>()) - exec2;
    EXPECT_EQ(page2.waitFor("stored", 10s).value_or(""), "kept") << "local storage lasts across runs";
    // Quitting earlier would cut the probe short while its timers are still running.
    ASSERT_TRUE(page2.waitFor("still", 20s)) << "the probe finished";
    askPagesToQuit();
    int rc2 = waitExit(again, 30s);
    if (rc2 < 0) killAndReap(again);
    EXPECT_EQ(rc2, 0);

    std::ostringstream fig;
    // The sizes are in KiB, so dividing by 1024 gives MiB, rounded down.
    fig << "exec to page load event: first start " << coldMs << " ms, second start " << warmMs << " ms\n"
        << "process tree once idle (" << mem.processes << " processes): RSS " << mem.rssKb / 1024 << " MiB, PSS "
        << mem.pssKb / 1024 << " MiB\n";
    std::ofstream(artifacts_ + "/shell-figures.txt") << fig.str();
    std::cout << fig.str();
}

#ifdef EF_TRAY_HOST_PROBE
// With a tray host on the session bus: the icon registers once with its title, icon and the two menu items;
// "Show launcher" shows the window and "Quit" ends the launcher with 0.
TEST_F(ShellSmoke, TrayIconMenuShowsAndQuits) {
    std::string daemon = findProgram("dbus-daemon");
    ASSERT_FALSE(daemon.empty()) << "dbus-daemon is missing (package dbus)";
    std::string busPath = dir_.sub("bus");
    std::string busAddr = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath;
    // With --nofork the daemon stays the process that was started, so `bus` is the right one to
    // end later.
    pid_t bus = spawn({daemon, "--session", "--nofork", "--address=unix:path=" + busPath}, {"PATH=/usr/bin:/bin"});
    ASSERT_GT(bus, 0);
    // The socket appears only once the daemon is listening; clients started before that could not
    // connect. If it never appears, the check for the host's "ready" message fails.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !std::filesystem::exists(busPath) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    std::string hostOut = dir_.sub("host.txt");
    pid_t host = spawn({EF_TRAY_HOST_PROBE, "30", "Show launcher", "Quit"}, {"PATH=/usr/bin:/bin", busAddr}, hostOut);
    ASSERT_GT(host, 0);
    // The host writes its findings as one JSON object per line, so the reader for page messages
    // serves here too.
    PageState hostState(hostOut);
    // The host has to be in place before the launcher starts, so that the launcher finds it at
    // start-up.
    ASSERT_TRUE(hostState.waitFor("ready", 10s)) << readAll(hostOut);

    std::string state = dir_.sub("tray-state.txt");
    // Nothing is written at this script path: the test needs no probe, because the host works the
    // menu from outside.
    auto e = env(dir_.sub("none.js"), state);
    e.push_back(busAddr);
    pid_t pid = spawn({launcher_}, e);
    ASSERT_GT(pid, 0);
    auto title = hostState.waitFor("title", 30s);
    ASSERT_TRUE(title) << readAll(hostOut);
    EXPECT_EQ(*title, "Emberfield");
    // A missing answer becomes a JSON null, whose dump is "null" and so fails the comparison.
    EXPECT_EQ(hostState.waitFor("menu", 1s).value_or(Json()).dump(), R"(["Show launcher","Quit"])");
    EXPECT_EQ(hostState.waitFor("iconFileExists", 1s).value_or(false), true);
    EXPECT_EQ(hostState.waitFor("registrations", 1s).value_or(0), 1);
    PageState launcherState(state);
    EXPECT_TRUE(launcherState.waitFor("shown", 15s)) << "\"Show launcher\" showed the window";
    // The quit file isn't used here, so the launcher's end has to come from the menu's "Quit".
    int rc = waitExit(pid, 20s);
    if (rc < 0) killAndReap(pid);
    EXPECT_EQ(rc, 0) << "\"Quit\" ends the launcher with 0";
    killAndReap(host);
    killAndReap(bus);
}
#endif

// The folder picker behind PickDirectory: opens in the given folder; Escape answers "", Return the folder.
TEST_F(ShellSmoke, FolderPickerAnswersTheFolderOrEmptyWhenCancelled) {
    std::string xdotool = findProgram("xdotool");
    ASSERT_FALSE(xdotool.empty()) << "xdotool is missing (package xdotool)";
    std::string start = dir_.sub("games");
    std::filesystem::create_directories(start);
    std::string probe = dir_.sub("pick.js");
    // The path is passed with a blank on each side, while the answer expected at the end has none:
    // the start folder is trimmed before it is used. The second pick begins only when the first
    // has been answered, so no two dialogs are open together.
    std::ofstream(probe) << R"JS(window.addEventListener('load', async () => {
  const post = (o) => window.webkit.messageHandlers.efTest.postMessage(JSON.stringify(o));
  const pick = async () => { try { return await window.emberfield.app.PickDirectory(' __START__ '); } catch (e) { return 'rejected: ' + e; } };
  post({ cancelled: await pick() });
  post({ chosen: await pick() });
  window.addEventListener('emberfield-test-quit', () => window.emberfield.shell.quit());
});
)JS";
    {
        std::string text = readAll(probe);
        // Puts the real folder in place of the 9-character placeholder and leaves the blanks
        // around it.
        text.replace(text.find("__START__"), 9, start);
        std::ofstream(probe, std::ios::trunc) << text;
    }
    std::string state = dir_.sub("pick-state.txt");
    pid_t pid = spawn({launcher_}, env(probe, state));
    ASSERT_GT(pid, 0);
    PageState page(state);
    // The dialog is a visible top-level window named after the program (the launcher's own is "Emberfield").
    // The key goes again until the page has its answer: the dialog may not take keys the moment it maps.
    auto answerDialog = [&](const char* key, const std::string& answerKey) -> std::optional<Json> {
        auto end = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < end) {
            std::istringstream ids(runCapture("DISPLAY=" + xvfb_.display() + " " + xdotool +
                                              " search --onlyvisible --classname '^emberfield$' 2>/dev/null"));
            std::string id;
            while (std::getline(ids, id)) {
                std::string info = runCapture("xwininfo -display " + xvfb_.display() + " -id " + id + " 2>&1");
                // Passes over the launcher's own window and windows exactly 10 wide. The line
                // break in the pattern keeps widths such as 100 or 1050 from matching.
                if (info.find("\"Emberfield\"") != std::string::npos || info.find("Width: 10\n") != std::string::npos)
                    continue;
                // --sync waits until the window has the focus; a key sent before that could go to
                // another window.
                runCapture("DISPLAY=" + xvfb_.display() + " " + xdotool + " windowfocus --sync " + id + " key " + key +
                           " 2>&1");
            }
            // Gives the page three seconds to report before the windows are searched and the key
            // is sent again.
            if (auto a = page.waitFor(answerKey, 3s)) return a;
        }
        return std::nullopt;
    };
    auto cancelled = answerDialog("Escape", "cancelled");
    ASSERT_TRUE(cancelled) << "no folder dialog answered";
    EXPECT_EQ(*cancelled, "");
    auto chosen = answerDialog("Return", "chosen");
    ASSERT_TRUE(chosen) << "no second folder dialog answered";
    EXPECT_EQ(*chosen, start);
    askPagesToQuit();
    int rc = waitExit(pid, 30s);
    if (rc < 0) killAndReap(pid);
    EXPECT_EQ(rc, 0);
}

// Two starts at once, the second before the first has run its start-up hook: one window, and the one
// that lost the race ends with 0 on its own.
TEST_F(ShellSmoke, TwoStartsAtOnceLeaveOneWindow) {
    HitCounter foreign;
    auto probe = writeProbe("probe-race.js", foreign.port());
    // Started back to back with nothing waited for in between, so either may become the one that
    // stays. Separate state files tell afterwards whose page was loaded.
    pid_t a = spawn({launcher_}, env(probe, dir_.sub("race-a.txt")));
    pid_t b = spawn({launcher_}, env(probe, dir_.sub("race-b.txt")));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Whichever lost ends quickly; the winner runs until its page quits.
    int ra = -1, rb = -1;
    auto end = std::chrono::steady_clock::now() + 20s;
    // Stops as soon as one of them has ended, and looks at the second only while the first still
    // runs. At most one is therefore collected here, and the other is still there to be waited for
    // below.
    while ((ra < 0 && rb < 0) && std::chrono::steady_clock::now() < end) {
        ra = waitExit(a, 10ms);
        if (ra < 0) rb = waitExit(b, 10ms);
    }
    ASSERT_TRUE(ra >= 0 || rb >= 0) << "neither start ended";
    EXPECT_EQ(ra >= 0 ? ra : rb, 0);
    pid_t winner = ra >= 0 ? b : a;
    PageState page(dir_.sub(ra >= 0 ? "race-b.txt" : "race-a.txt"));
    // The windows are counted only once the winner's page has loaded, since before that its window
    // might not be there yet.
    ASSERT_TRUE(page.waitFor("load", 60s));
    std::string tree = runCapture("xwininfo -display " + xvfb_.display() + " -root -tree 2>&1");
    const std::string titled = "\"Emberfield\": (";
    size_t windows = 0;
    for (size_t at = tree.find(titled); at != std::string::npos; at = tree.find(titled, at + 1)) ++windows;
    EXPECT_EQ(windows, 1u) << tree;
    askPagesToQuit();
    int rw = waitExit(winner, 30s);
    if (rw < 0) killAndReap(winner);
    EXPECT_EQ(rw, 0);
}

// The start-up benchmark sets the launcher against the bare web view: like for like only while the bare view is
// made with the launcher's context and settings. What a page can see of them is the same in both.
TEST_F(ShellSmoke, TheBenchmarksBareViewHasTheLaunchersWebViewSettings) {
#ifndef EF_BARE_VIEW
    EF_E2E_CANNOT_RUN("this build has no bare view (the start-up benchmark's ef_bare_view)");
#else
    // Gathers what a page can see of the graphics and audio settings. An exception while making a
    // canvas context is reported as its own value, so that it cannot pass for a plain refusal.
    const std::string features = R"JS((() => {
  const canvas = (kind) => { try { return !!document.createElement('canvas').getContext(kind); } catch (e) { return 'threw'; } };
  return { webgl: canvas('webgl'), webgl2: canvas('webgl2'), audioContext: typeof window.AudioContext,
           offlineAudioContext: typeof window.OfflineAudioContext };
})())JS";
    // Both views run the same expression; only the message handler's name differs.
    auto report = [&](const std::string& handler) {
        return "window.addEventListener('load', () => window.webkit.messageHandlers." + handler +
               ".postMessage(JSON.stringify({ features: " + features + " })));\n";
    };
    std::ofstream(dir_.sub("features-launcher.js"))
        << report("efTest") << "window.addEventListener('emberfield-test-quit', () => window.emberfield.shell.quit());\n";
    std::ofstream(dir_.sub("features-bare.js")) << report("bare");

    pid_t launcher = spawn({launcher_}, env(dir_.sub("features-launcher.js"), dir_.sub("features-launcher.txt")));
    ASSERT_GT(launcher, 0);
    auto ofLauncher = PageState(dir_.sub("features-launcher.txt")).waitFor("features", 60s);
    askPagesToQuit();
    int code = waitExit(launcher, 30s);
    if (code < 0) killAndReap(launcher);
    // Checked only after the launcher has ended, so a failure here leaves no process behind.
    ASSERT_TRUE(ofLauncher) << "the launcher's page reported nothing; log:\n" << readAll(dir_.sub("config/Emberfield/launcher.log"));

    // The bare view takes its script as an argument and reports on standard output, so the script
    // and state variables stay empty.
    pid_t bare = spawn({EF_BARE_VIEW, dir_.sub("features-bare.js")}, env("", ""), dir_.sub("bare-out.txt"));
    ASSERT_GT(bare, 0);
    std::optional<Json> ofBare;
    // Looks through the output until a line with the report appears; lines that are not JSON
    // objects are passed over.
    for (auto end = std::chrono::steady_clock::now() + 60s; !ofBare && std::chrono::steady_clock::now() < end;) {
        std::istringstream in(readAll(dir_.sub("bare-out.txt")));
        for (std::string line; std::getline(in, line);)
            if (auto j = json::parseWhole(line); j && j->is_object() && j->contains("features")) ofBare = (*j)["features"];
        if (!ofBare) std::this_thread::sleep_for(50ms);
    }
    // The bare view was given no way to quit, so it is killed, and before the check below so that
    // a failure doesn't leave it running.
    killAndReap(bare);
    ASSERT_TRUE(ofBare) << "the bare view reported nothing:\n" << readAll(dir_.sub("bare-out.txt"));
    EXPECT_EQ(ofBare->dump(), ofLauncher->dump());
#endif
}

}  // namespace
}  // namespace ef
