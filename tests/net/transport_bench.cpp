// How much the shared pool saves: small GETs over the pooled connection against a new connection
// (full TLS handshake) for every request. Run: build/demo/tests/net/ef_net_bench. The test run starts it once,
// briefly (NetBench.RunsWithoutErrors): a failed request stops its benchmark with the error, and the
// program then ends with 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "net/http.h"
#include "support/https_server.h"

using namespace ef;

namespace {


test::HttpsServer& server() {
    static test::HttpsServer* srv = [] {
        auto* s = new test::HttpsServer;
        s->server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(512, 'x'), "application/octet-stream");
        });
        s->start();
        net::configureTransport(s->transportConfig());
        return s;
    }();
    return *srv;
}

void PooledGet(benchmark::State& state) {
    const std::string url = server().url("/small");
    for (auto _ : state) {
        auto r = net::fetchBytes(net::httpClient, url);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
}
BENCHMARK(PooledGet)->UseRealTime();

void FreshConnectionGet(benchmark::State& state) {
    const std::string url = server().url("/small");
    for (auto _ : state) {
        state.PauseTiming();
        net::closeIdleConnections();
        state.ResumeTiming();
        auto r = net::fetchBytes(net::httpClient, url);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
}
BENCHMARK(FreshConnectionGet)->UseRealTime();

// The console's report, counting the benchmarks that stopped on an error.
class ErrorCountingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.error_occurred) ++errors;
        ConsoleReporter::ReportRuns(runs);
    }
    int errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorCountingReporter reporter;
    size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "no benchmark ran\n");
        return 1;
    }
    if (reporter.errors > 0) {
        std::fprintf(stderr, "%d benchmark(s) stopped on an error\n", reporter.errors);
        return 1;
    }
    return 0;
}
