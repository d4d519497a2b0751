// One fuzz target: a plain function over a byte string, shared by the libFuzzer driver (fuzz/) and the
// corpus replay in the default tests (tests/robust/). A broken property is reported through fuzzFail,
// which the libFuzzer driver turns into a crash and the replay into a test failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ef::fuzz {

[[gnu::cold]] void fuzzFail(const std::string& what);
// Where an input ended (a verifier's verdict or its error text): the corpus replay counts these to show that
// its inputs reach the checks they are meant for; the libFuzzer driver ignores them.
void fuzzOutcome(std::string_view what);

inline void expect(bool ok, const std::string& what) {
    if (!ok) fuzzFail(what);
}

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first occurrence of `sep`; the second part is empty when there is none.
inline std::pair<std::string_view, std::string_view> splitOnce(std::string_view s, char sep) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) return {s, {}};
    return {s.substr(0, at), s.substr(at + 1)};
}

}  // namespace ef::fuzz

// Each target file defines ef::fuzz::<name>::fuzzOne.
#define EF_FUZZ_TARGETS(X) \
    X(json_documents)      \
    X(minisign)            \
    X(paths)               \
    X(zip_extract)         \
    X(version)             \
    X(url_rules)

#define EF_FUZZ_DECLARE(name) \
    namespace ef::fuzz::name { int fuzzOne(const uint8_t* data, size_t size); }
EF_FUZZ_TARGETS(EF_FUZZ_DECLARE)
#undef EF_FUZZ_DECLARE
