// Measures the download speed limit against the local HTTPS test server and prints the averages:
// one 64 MiB download at 4 MB/s, two parallel ones sharing 4 MB/s, a change of the limit mid-transfer,
// and a limit lifted (0) mid-transfer. Run by hand: ef_ratelimit_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/ratelimit.h"
#include "support/https_server.h"

using namespace ef;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes are counted in binary units and speeds in decimal ones: 64 MiB is 67,108,864 bytes, so at
// 4 MB/s it takes about 16.8 s, not 16.
constexpr int64_t kMiB = 1 << 20;
constexpr double kMB = 1e6;

// bytes is the running total at time t, not the size of one piece, so the amount between two times
// is a plain subtraction.
struct Sample {
    double t;
    int64_t bytes;
};

// Downloads `path` through `limiter`, recording the running byte count.
struct Download {
    std::atomic<int64_t> got{0};
    std::mutex mu;
    std::vector<Sample> samples;
    // Passed in rather than taken in run, so that parallel downloads and the main thread's limit
    // changes share one time scale.
    Clock::time_point start;
    // Not guarded by mu: read it only after run has returned, or after get() on its future.
    Status result;

    void run(const std::string& url, std::shared_ptr<net::RateLimiter> limiter, Clock::time_point t0) {
        start = t0;
        net::Request req;
        req.url = url;
        req.limiter = std::move(limiter);
        // The body is counted and dropped, so no disk writes slow the measurement.
        result = net::send(net::downloadClient, req, nullptr, [&](const char*, size_t n) -> Status {
            int64_t g = (got += static_cast<int64_t>(n));
            std::lock_guard lk(mu);
            samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), g});
            return {};
        });
    }
    // Bytes received by time t (seconds from the start).
    int64_t at(double t) {
        std::lock_guard lk(mu);
        int64_t b = 0;
        for (auto& s : samples) {
            // Takes the last sample at or before t: with samples at 3.9 s and 4.1 s, at(4) gives
            // the total of 3.9 s. Before the first sample the answer is 0.
            if (s.t > t) break;
            b = s.bytes;
        }
        return b;
    }
    // The time of the last piece received, so closing work after it is not counted; 0 when nothing
    // arrived, which rate turns into 0.
    double end() {
        std::lock_guard lk(mu);
        return samples.empty() ? 0 : samples.back().t;
    }
};

double rate(int64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / kMB : 0; }

// A target of 0 stands for no limit and leaves out the comparison, which would divide by it. A
// measured 4.1 against 4 prints +2.5 %.
void line(const char* what, double measured, double target) {
    if (target > 0)
        std::printf("%-58s %7.3f MB/s  (limit %.1f, %+.1f %%)\n", what, measured, target, (measured / target - 1) * 100);
    else
        std::printf("%-58s %7.3f MB/s\n", what, measured);
}

}  // namespace

int main() {
    test::HttpsServer srv;
    std::string blob(64 * kMiB, '\0');
    for (size_t i = 0; i < blob.size(); i += 8) blob[i] = static_cast<char>(i * 2654435761u >> 11);
    srv.server().Get("/64", [&](const httplib::Request&, httplib::Response& res) { res.set_content(blob, "application/octet-stream"); });
    // Half the size, so the two parallel downloads together move the same 64 MiB as the single
    // one.
    std::string half(blob.data(), 32 * kMiB);
    srv.server().Get("/32", [&](const httplib::Request&, httplib::Response& res) { res.set_content(half, "application/octet-stream"); });
    net::configureTransport(srv.transportConfig());

    // Unlimited, for reference.
    {
        Download d;
        auto t0 = Clock::now();
        d.run(srv.url("/64"), nullptr, t0);
        line("64 MiB, no limit", rate(d.got, d.end()), 0);
    }
    // One download at 4 MB/s.
    {
        auto lim = std::make_shared<net::RateLimiter>(4'000'000);
        Download d;
        d.run(srv.url("/64"), lim, Clock::now());
        if (!d.result) return std::fprintf(stderr, "%s\n", d.result.error().message().c_str()), 1;
        line("64 MiB at 4 MB/s: average", rate(d.got, d.end()), 4);
    }
    // Two in parallel sharing 4 MB/s.
    {
        // Both downloads hold the same limiter object; one each would allow 8 MB/s together.
        auto lim = std::make_shared<net::RateLimiter>(4'000'000);
        Download a, b;
        auto t0 = Clock::now();
        auto fa = std::async(std::launch::async, [&] { a.run(srv.url("/32"), lim, t0); });
        auto fb = std::async(std::launch::async, [&] { b.run(srv.url("/32"), lim, t0); });
        fa.get();
        fb.get();
        // The combined rate runs until the later of the two has finished, as both started at t0.
        double end = std::max(a.end(), b.end());
        line("2 x 32 MiB in parallel at 4 MB/s: together", rate(a.got + b.got, end), 4);
        line("  first alone", rate(a.got, a.end()), 0);
        line("  second alone", rate(b.got, b.end()), 0);
    }
    // 4 MB/s, raised to 8 MB/s after 4 s, lowered to 2 MB/s after 8 s, lifted (0) after 11 s.
    {
        auto lim = std::make_shared<net::RateLimiter>(4'000'000);
        Download d;
        auto t0 = Clock::now();
        // Runs on a thread of its own so that this one is free to change the limit meanwhile.
        auto f = std::async(std::launch::async, [&] { d.run(srv.url("/64"), lim, t0); });
        // Sleeps until a point counted from t0, so lateness in one step does not push back the
        // next.
        auto at = [&](double s) { std::this_thread::sleep_until(t0 + std::chrono::duration<double>(s)); };
        at(4);
        lim->setRate(8'000'000);
        at(8);
        lim->setRate(2'000'000);
        at(11);
        lim->setRate(0);
        f.get();
        // The limits allow about 16 MB by 4 s, 48 MB by 8 s and 54 MB by 11 s, which leaves some
        // 13 of the 67.1 MB for the stretch without a limit.
        line("change: 0-4 s at 4 MB/s", rate(d.at(4), 4), 4);
        // The first second is shown apart from the rest, so that a slow or bursty reaction to the
        // change is not averaged away.
        line("change: first second after raising to 8 MB/s (4-5 s)", rate(d.at(5) - d.at(4), 1), 8);
        line("change: 5-8 s at 8 MB/s", rate(d.at(8) - d.at(5), 3), 8);
        line("change: first second after lowering to 2 MB/s (8-9 s)", rate(d.at(9) - d.at(8), 1), 2);
        line("change: 9-11 s at 2 MB/s", rate(d.at(11) - d.at(9), 2), 2);
        double end = d.end();
        line("change: after lifting the limit (0) at 11 s, to the end", rate(d.got - d.at(11), end - 11), 0);
    }
    return 0;
}
