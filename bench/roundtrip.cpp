// The page's check of a client through the launcher's own App and Bridge, in a program of its own so that
// the other measurements do not carry the App's code.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "content/documents.h"
#include "core/fsutil.h"
#include "core/json_rules.h"
#include "net/http.h"
#include "trust/minisign.h"

using namespace ef;

namespace {

// ef_roundtrip_bench CAFILE ORIGIN PUBKEY DIR: what the page does to check a client, through the bound methods of the
// launcher's App: FetchRemoteManifest (fetch, signature check, decoding, the answer written as JSON), then
// that answer handed back as CheckFiles' argument. Prints the seconds of each call, measured here.
int roundtrip(const std::string& caFile, const std::string& origin, const std::string& publicKey, const std::string& dir) {
    auto ca = fs::readFile(caFile);
    if (!ca) return std::fprintf(stderr, "%s\n", ca.error().message().c_str()), 1;
    net::TransportConfig cfg;
    cfg.extraCaPem = *ca;
    net::configureTransport(cfg);
    setContentOriginForTests(origin);
    setLauncherPublicKeyForTests(publicKey);
    App app;
    Bridge bridge;
    registerBoundMethods(bridge, app);

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    BridgeAnswer manifest = bridge.call("FetchRemoteManifest", "[]");
    auto t1 = Clock::now();
    if (!manifest.ok) return std::fprintf(stderr, "FetchRemoteManifest: %s\n", manifest.value.c_str()), 1;
    std::string args = "[" + json::dump(Json(dir)) + "," + manifest.value + "]";
    manifest = {};
    auto t2 = Clock::now();
    BridgeAnswer differ = bridge.call("CheckFiles", args);
    auto t3 = Clock::now();
    if (!differ.ok) return std::fprintf(stderr, "CheckFiles: %s\n", differ.value.c_str()), 1;
    if (differ.value != "[]") return std::fprintf(stderr, "files differ: %.200s\n", differ.value.c_str()), 1;
    auto sec = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("%.4f %.4f\n", sec(t1 - t0), sec(t3 - t2));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4) return roundtrip(a[0], a[1], a[2], a[3]);
    std::fprintf(stderr, "usage: ef_roundtrip_bench CAFILE ORIGIN PUBKEY DIR\n");
    return 2;
}
