// A small program that stands in for the launcher in the end-to-end self-update tests. It starts like the
// launcher (the self-heal first), then either reports that the newer build runs, or - as the older build -
// runs the real UpdateLauncher against the test server named in its environment.
//
// The two builds are one program; the newer one carries the trailer kNewBuildTrailer at its end.
// Its log goes to the file EF_FAKE_LOG names (appended), else to standard error.
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/app.h"
#include "app/startup_steps.h"
#include "core/file.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "net/http.h"
#include "platform/platform.h"
#include "trust/minisign.h"

namespace {

constexpr std::string_view kNewBuildTrailer = "\nEF-FAKE-LAUNCHER-BUILD:new\n";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main() {
    using namespace ef;
    if (std::string logFile = env("EF_FAKE_LOG"); !logFile.empty()) {
        auto f = fs::File::open(logFile, fs::OpenMode::Append);
        if (!f) return 12;
        log::setOutput(new LogLineWriter(f->releaseDescriptor()));  // lives until the process ends
    }
    healLauncherFilesAtStart();
    if (!env("EF_FAKE_HEAL_ONLY").empty()) return 0;

    auto exe = platform::executablePath();
    if (!exe) return 10;
    std::string dir = winpath::parent(*exe);
    auto self = fs::readFile(*exe);
    if (!self) return 11;
    bool isNew = self->size() >= kNewBuildTrailer.size() &&
                 self->compare(self->size() - kNewBuildTrailer.size(), kNewBuildTrailer.size(), kNewBuildTrailer) == 0;
    if (isNew) {
        std::ofstream(fs::u8path(winpath::join({dir, "ran-new.txt"})))
            << "relay=[" << env("EF_UPDATE_RELAY") << "] pid=" << platform::currentProcessId() << " exe=" << *exe;
        return 0;
    }

    net::TransportConfig cfg;
    if (auto ca = fs::readFile(env("EF_FAKE_CA_FILE")); ca) cfg.extraCaPem = *ca;
    std::string resolve = env("EF_FAKE_RESOLVE");
    for (size_t at = 0; at < resolve.size();) {
        size_t comma = resolve.find(',', at);
        if (comma == std::string::npos) comma = resolve.size();
        cfg.resolve.push_back(resolve.substr(at, comma - at));
        at = comma + 1;
    }
    setLauncherPublicKeyForTests(env("EF_FAKE_PUBKEY"));
    net::configureTransport(cfg);
    App app;
    auto r = app.UpdateLauncher(env("EF_FAKE_UPDATE_URL"), env("EF_FAKE_UPDATE_HASH"),
                                std::atoll(env("EF_FAKE_UPDATE_SIZE").c_str()));
    std::ofstream(fs::u8path(winpath::join({dir, "update-result.txt"}))) << (r ? "returned without error" : r.error().message());
    return 3;
}
