// A stand-in for the launcher's back end in the kill-and-resume test: one DownloadFile call through the
// real transport and downloader, then exit 0 on success or 1 with the error on stderr.
//   ef_robust_fetch URL DEST SHA256 SIZE CA_PEM_FILE RESOLVE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "net/http.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s URL DEST SHA256 SIZE CA_PEM_FILE RESOLVE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[5]);
    std::stringstream pem;
    pem << in.rdbuf();
    ef::net::TransportConfig cfg;
    cfg.extraCaPem = pem.str();
    if (*argv[6]) cfg.resolve.push_back(argv[6]);
    ef::net::configureTransport(cfg);
    ef::App app;
    auto r = app.DownloadFile(argv[1], argv[2], argv[3], std::atoll(argv[4]));
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
