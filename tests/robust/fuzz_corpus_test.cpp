// Replays the committed fuzz corpora and crash reproducers through the same entry points that the
// libFuzzer drivers use; a broken property or a crash fails the default test run. The corpus's signatures
// are made with a key of its own (fuzz/corpus-key.pub), which the replay puts in place of the build's key,
// so that they reach the checks past the key id as they do in the fuzz build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "targets/fuzz_target.h"
#include "trust/minisign.h"

namespace ef::fuzz {
namespace {
std::vector<std::string>* currentFailures = nullptr;
std::vector<std::string>* currentOutcomes = nullptr;
}  // namespace
void fuzzFail(const std::string& what) {
    if (currentFailures) currentFailures->push_back(what);
}
void fuzzOutcome(std::string_view what) {
    if (currentOutcomes) currentOutcomes->emplace_back(what);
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

std::string readAll(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The corpus's public key: the line of its key file that is the key.
std::string corpusKey() {
    std::istringstream in(readAll(stdfs::path(EF_SOURCE_DIR) / "fuzz" / "corpus-key.pub"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RW", 0) == 0) return line;
    return "";
}

// One input through its target, with the corpus's key as the launcher's.
struct Replay {
    std::vector<std::string> failures, outcomes;
};
Replay replay(const Target& t, const std::string& bytes) {
    Replay r;
    ef::setLauncherPublicKeyForTests(corpusKey());
    ef::fuzz::currentFailures = &r.failures;
    ef::fuzz::currentOutcomes = &r.outcomes;
    t.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ef::fuzz::currentFailures = nullptr;
    ef::fuzz::currentOutcomes = nullptr;
    ef::setLauncherPublicKeyForTests(std::nullopt);
    return r;
}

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
    for (const auto& f : files)
        for (const auto& w : replay(t, readAll(f)).failures) ADD_FAILURE() << f.filename().string() << ": " << w;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the Minisign corpus's signed inputs end: past the key id, in the signature arithmetic, whose every
// verdict is met at least once.
TEST(FuzzCorpusMinisign, SignedInputsReachTheChecksPastTheKeyId) {
    ASSERT_FALSE(corpusKey().empty()) << "fuzz/corpus-key.pub holds no key";
    const Target* minisign = nullptr;
    for (const auto& t : kTargets)
        if (std::string(t.name) == "minisign") minisign = &t;
    ASSERT_NE(minisign, nullptr);
    const std::map<std::string, std::string> expected = {
        {"sig_plain", "verified"},
        {"sig_prehashed", "verified"},
        {"sig_crlf", "verified"},
        {"sig_other_message", "Invalid signature"},
        {"sig_other_comment", "Invalid global signature"},
        {"sig_foreign_key_id", "Incompatible key identifiers"},
        {"manifest_check", "verified"},
        {"manifest_other_document", "manifest signature verification failed: Invalid signature"},
    };
    const stdfs::path dir = stdfs::path(EF_SOURCE_DIR) / "fuzz" / "corpus" / "minisign";
    for (const auto& [file, outcome] : expected) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(stdfs::is_regular_file(dir / file));
        EXPECT_EQ(replay(*minisign, readAll(dir / file)).outcomes, std::vector<std::string>{outcome});
    }
}

}  // namespace
