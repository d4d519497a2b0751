// The back end killed in the middle of a large download (SIGKILL; TerminateProcess on Windows) and started
// again: the second run asks only for the bytes that are not on disk, the server sends exactly those, and the
// file ends whole.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>  // before <windows.h>, as the test server's header wants it
#include <windows.h>

#include "core/paths.h"
#include "core/win32.h"
#include "platform/child_process.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "gamefiles/sha256.h"
#include "support/https_server.h"
#include "support/content.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

struct Served {
    int64_t start = 0;
    int64_t sent = 0;
};

#ifdef _WIN32
// The fetch program, built beside the test program.
std::string fetchProgram() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return ef::winpath::join({ef::winpath::parent(ef::win32::fromWide(std::wstring_view(buf, n))), "ef_robust_fetch.exe"});
}
// The exit code a killed run ends with.
constexpr DWORD kKilledCode = 0xDEAD;

struct Fetch {
    HANDLE process = nullptr;
    bool started() const { return process != nullptr; }
    void kill() { ::TerminateProcess(process, kKilledCode); }
    // Waits for the end; the exit code, and whether this test's kill ended it.
    std::pair<DWORD, bool> wait() {
        DWORD code = 1;
        ::WaitForSingleObject(process, INFINITE);
        ::GetExitCodeProcess(process, &code);
        ::CloseHandle(process);
        process = nullptr;
        return {code, code == kKilledCode};
    }
};
Fetch spawnFetch(const std::vector<std::string>& args) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto app = ef::win32::toWide(args[0]);
    auto cmd = ef::win32::toWide(ef::platform::windowsCommandLine(args[0], rest));
    if (!app || !cmd) return {};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return {};
    ::CloseHandle(pi.hThread);
    return {pi.hProcess};
}
#else
std::string fetchProgram() { return EF_ROBUST_FETCH; }

struct Fetch {
    pid_t pid = -1;
    bool started() const { return pid > 0; }
    void kill() { ::kill(pid, SIGKILL); }
    // Waits for the end; the exit code, and whether a signal ended it.
    std::pair<int, bool> wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status)};
    }
};
Fetch spawnFetch(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    return {pid};
}
#endif

int64_t fileSize(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(KillAndResume, SecondRunFetchesOnlyTheMissingBytes) {
    const size_t total = 24 * 1024 * 1024;
    const std::string content = ef::test::pseudoRandomBytes(total, 5);
    const std::string hash = ef::Sha256::hex(content);

    std::mutex mu;
    std::vector<Served> served;
    ef::test::HttpsServer srv;
    srv.server().Get("/client/large.pak", [&](const httplib::Request& req, httplib::Response& res) {
        int64_t start = 0;
        std::string r = req.get_header_value("Range");
        if (ef::text::hasPrefix(r, "bytes=") && ef::text::hasSuffix(r, "-")) start = std::stoll(r.substr(6, r.size() - 7));
        size_t idx;
        {
            std::lock_guard<std::mutex> l(mu);
            served.push_back({start, 0});
            idx = served.size() - 1;
        }
        res.status = start > 0 ? 206 : 200;
        // A steady trickle, so that the kill lands in the middle of the body.
        res.set_chunked_content_provider("application/octet-stream", [&, start, idx](size_t off, httplib::DataSink& sink) {
            size_t pos = static_cast<size_t>(start) + off;
            if (pos >= content.size()) {
                sink.done();
                return true;
            }
            size_t n = std::min<size_t>(65536, content.size() - pos);
            if (!sink.write(content.data() + pos, n)) return false;
            {
                std::lock_guard<std::mutex> l(mu);
                served[idx].sent += static_cast<int64_t>(n);
            }
            std::this_thread::sleep_for(3ms);
            return true;
        });
    });
    std::string url = srv.url("/client/large.pak");
    ef::test::TempDir tmp;
    std::string ca = tmp.sub("ca.pem");
    {
        FILE* f = fopen(ca.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(srv.caPem().c_str(), f);
        fclose(f);
    }
    std::string resolve = "localhost:" + std::to_string(srv.port()) + ":127.0.0.1";
    std::string dest = tmp.sub("game/Data/large.pak");
    std::vector<std::string> args{fetchProgram(), url, dest, hash, std::to_string(total), ca, resolve};

    // First run: killed once a good part of the file is on disk.
    Fetch first = spawnFetch(args);
    ASSERT_TRUE(first.started());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fileSize(dest) < static_cast<int64_t>(total / 3) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    first.kill();
    ASSERT_TRUE(first.wait().second) << "the first run ended before it could be killed";
    const int64_t onDisk = fileSize(dest);
    ASSERT_GT(onDisk, 0);
    ASSERT_LT(onDisk, static_cast<int64_t>(total));
    EXPECT_EQ(content.compare(0, static_cast<size_t>(onDisk), [&] {
                  std::string s(static_cast<size_t>(onDisk), '\0');
                  FILE* f = fopen(dest.c_str(), "rb");
                  if (f) {
                      s.resize(fread(s.data(), 1, s.size(), f));
                      fclose(f);
                  }
                  return s;
              }()),
              0)
        << "the killed run left bytes that are not the file's";

    // Second run: resumes from the bytes on disk.
    size_t before;
    {
        std::lock_guard<std::mutex> l(mu);
        before = served.size();
    }
    Fetch second = spawnFetch(args);
    ASSERT_TRUE(second.started());
    auto [code, killed] = second.wait();
    ASSERT_TRUE(!killed && code == 0) << "the resumed run failed";

    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(served.size(), before + 1) << "the resumed run made more than one request";
    EXPECT_EQ(served.back().start, onDisk) << "the resumed request did not start at the bytes on disk";
    EXPECT_EQ(served.back().sent, static_cast<int64_t>(total) - onDisk) << "the server re-sent bytes already on disk";
    EXPECT_EQ(fileSize(dest), static_cast<int64_t>(total));
    std::string finalBytes;
    if (FILE* f = fopen(dest.c_str(), "rb")) {
        finalBytes.resize(total);
        finalBytes.resize(fread(finalBytes.data(), 1, finalBytes.size(), f));
        fclose(f);
    }
    const int corrupted = finalBytes == content ? 0 : 1;
    EXPECT_EQ(corrupted, 0) << "the resumed file is not the served file";
    std::cout << "[fault] killed mid-download: killed at " << onDisk << " of " << total << " bytes; resumed run fetched "
              << served.back().sent << " bytes; files corrupted or lost " << corrupted << "\n";
}

}  // namespace
