// libFuzzer entry point for one target; EF_FUZZ_TARGET names it.
#include <cstdio>
#include <cstdlib>

#include "targets/fuzz_target.h"

namespace ef::fuzz {
void fuzzFail(const std::string& what) {
    std::fprintf(stderr, "PROPERTY BROKEN: %s\n", what.c_str());
    std::abort();
}
void fuzzOutcome(std::string_view) {}
}  // namespace ef::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ef::fuzz::EF_FUZZ_TARGET::fuzzOne(data, size);
}
