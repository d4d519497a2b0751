// Prepares the demo service's per-user folder. Built and run by the demo build's configure step, before
// anything else is built, so that the build can embed the demo CA, pins and signing key.
#include <cstdio>

#include "demo_service/demo_keys.h"

int main(int argc, char** argv) {
    ef::demo::DemoHome home{argc > 1 ? argv[1] : ef::demo::defaultDemoHome()};
    std::string log;
    auto r = ef::demo::initDemoHome(home, &log);
    std::fputs(log.c_str(), stdout);
    if (!r) {
        std::fprintf(stderr, "demo setup failed: %s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
