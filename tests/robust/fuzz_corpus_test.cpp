// Replays the committed fuzz corpora and crash reproducers through the same entry points that the
// libFuzzer drivers use; a broken property or a crash fails the default test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets/fuzz_target.h"

namespace ef::fuzz {
namespace {
std::vector<std::string>* currentFailures = nullptr;
}
void fuzzFail(const std::string& what) {
    if (currentFailures) currentFailures->push_back(what);
}
}  // namespace ef::fuzz

namespace {

namespace stdfs = std::filesystem;

struct Target {
    const char* name;
    int (*fn)(const uint8_t*, size_t);
};

#define EF_FUZZ_ENTRY(n) Target{#n, &ef::fuzz::n::fuzzOne},
const Target kTargets[] = {EF_FUZZ_TARGETS(EF_FUZZ_ENTRY)};
#undef EF_FUZZ_ENTRY

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryCommittedInputKeepsItsProperties) {
    const Target& t = GetParam();
    stdfs::path dir = stdfs::path(EF_SOURCE_DIR) / "fuzz" / "corpus" / t.name;
    ASSERT_TRUE(stdfs::is_directory(dir)) << "no corpus for " << t.name << " at " << dir;
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "empty corpus for " << t.name;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> failures;
        ef::fuzz::currentFailures = &failures;
        t.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ef::fuzz::currentFailures = nullptr;
        for (const auto& w : failures) ADD_FAILURE() << f.filename().string() << ": " << w;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
