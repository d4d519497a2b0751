// How much the shared pool saves: small GETs over the pooled connection against a new connection
// (full TLS handshake) for every request. Run: build/demo/tests/net/ef_net_bench
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
