// The launcher version parser and comparison: parts are never negative, and the comparison is a strict
// order (never both ways, never against itself).
#include "fuzz_target.h"
#include "selfupdate/selfupdate.h"

namespace ef::fuzz::version {

int fuzzOne(const uint8_t* data, size_t size) {
    auto [a, b] = splitOnce(asText(data, size), '\n');
    for (std::string_view v : {a, b}) {
        auto parts = parseLauncherVersion(v);
        if (!parts) continue;
        expect(!parts->empty(), "valid version with no parts");
        for (int64_t p : *parts) expect(p >= 0, "negative part in a valid version");
        expect(!launcherUpdateAvailable(v, v), "a version is newer than itself");
    }
    bool ab = launcherUpdateAvailable(a, b);
    bool ba = launcherUpdateAvailable(b, a);
    expect(!(ab && ba), "each version newer than the other");
    if (ab) expect(parseLauncherVersion(a) && parseLauncherVersion(b), "update offered for an invalid version");
    return 0;
}

}  // namespace ef::fuzz::version
