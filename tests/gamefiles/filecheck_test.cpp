#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "gamefiles/filecheck.h"
#include "gamefiles/sha256.h"
#include "support/temp_dir.h"

using namespace ef;
using ef::test::TempDir;
using ef::test::writeFile;

namespace {
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
}  // namespace

TEST(LocalHash, StreamsWholeFileAndReportsOpenErrors) {
    TempDir t;
    writeFile(t.sub("abc"), "abc");
    writeFile(t.sub("empty"), "");
    // Larger than one read block, so the digest must carry across blocks.
    std::string big(1024 * 1024 + 77, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    writeFile(t.sub("big"), big);

    EXPECT_EQ(calculateLocalHash(t.sub("abc")).value(), kAbc);
    EXPECT_EQ(calculateLocalHash(t.sub("empty")).value(), kEmpty);
    EXPECT_EQ(calculateLocalHash(t.sub("big")).value(), Sha256::hex(big));

    auto missing = calculateLocalHash(t.sub("nope"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    EXPECT_NE(missing.error().message().find(t.sub("nope")), std::string::npos);
}

TEST(CheckFiles, ListsExactlyTheEntriesThatDifferInManifestOrder) {
    TempDir t;
    writeFile(t.sub("Data/ok.bin"), "abc");
    writeFile(t.sub("Data/upper.bin"), "abc");
    writeFile(t.sub("Data/wrong.bin"), "abd");
    writeFile(t.sub("Data/nohash.bin"), "xyz");
    writeFile(t.sub("Data/blank.bin"), "abc");
    writeFile(t.sub("Data/short.bin"), "ab");
    // A folder where a file belongs: right "size", but it cannot be read as a file.
    std::filesystem::create_directories(t.sub("Data/dir.bin"));
    struct ::stat st {};
    ASSERT_EQ(::stat(t.sub("Data/dir.bin").c_str(), &st), 0);
    int64_t dirSize = st.st_size;

    Manifest m;
    m.clientFiles = {
        {"Data/missing.bin", 3, kAbc},                       // missing
        {"Data\\ok.bin", 3, kAbc},                           // current; backslash separates too
        {"Data/upper.bin", 3, " " + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") + "\n"},
        {"Data/wrong.bin", 3, kAbc},                         // same size, other digest
        {"Data/nohash.bin", 3, ""},                          // no hash: size decides
        {"Data/blank.bin", 3, "   "},                        // white space only is not "no hash"
        {"Data/short.bin", 3, kAbc},                         // other size
        {"Data/./sub/../ok.bin", 3, kAbc},                   // "." and ".." resolved
        {"Data/dir.bin", dirSize, kAbc},                     // unreadable: listed, not an error
    };
    auto r = checkFiles(t.path(), &m);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> paths;
    for (const auto& f : *r) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Data/missing.bin", "Data/wrong.bin", "Data/blank.bin",
                                               "Data/short.bin", "Data/dir.bin"}));
    // Entries come back as the manifest gave them.
    EXPECT_EQ((*r)[2].hash, "   ");
    EXPECT_EQ((*r)[0].size, 3);
}

TEST(CheckFiles, EmptyOrNilManifestAndLookupFailures) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows reports a path through a file as not found, so that lookup does not fail there";
#endif
    TempDir t;
    Manifest empty;
    auto r = checkFiles(t.path(), &empty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());

    auto nil = checkFiles(t.path(), nullptr);
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().message(), "manifest is nil");

    // A lookup that fails other than "does not exist" ends the whole check with that error.
    writeFile(t.sub("plain"), "x");
    Manifest m;
    m.clientFiles = {{"missing.bin", 1, ""}, {"plain/below.bin", 1, ""}};
    auto bad = checkFiles(t.path(), &m);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("plain/below.bin"), std::string::npos);
}

TEST(CheckFiles, ManyHashedFilesKeepOrderAndOutcome) {
    TempDir t;
    Manifest m;
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        std::string name = "f" + std::to_string(i);
        std::string data(1000 + i * 997, static_cast<char>('a' + i % 26));
        writeFile(t.sub(name), data);
        bool bad = i % 3 == 1;
        m.clientFiles.push_back({name, static_cast<int64_t>(data.size()), bad ? kAbc : Sha256::hex(data)});
        if (bad) want.push_back(name);
    }
    auto r = checkFiles(t.path(), &m);
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& f : *r) got.push_back(f.path);
    EXPECT_EQ(got, want);
}

// Each check with more than one file to hash starts and ends a second hashing thread. The hashing buffers
// must be gone cleanly when that thread ends: a check run many times in a row is where a fault at thread
// exit shows (the Windows runtime faulted in the heap there, one check in a few dozen).
TEST(CheckFiles, ManyChecksInARowEachEndTheirSecondThreadCleanly) {
    TempDir t;
    Manifest m;
    for (int i = 0; i < 4; ++i) {
        std::string name = "g" + std::to_string(i);
        std::string data(300 + i, static_cast<char>('k' + i));
        writeFile(t.sub(name), data);
        m.clientFiles.push_back({name, static_cast<int64_t>(data.size()), i == 2 ? kAbc : Sha256::hex(data)});
    }
    for (int run = 0; run < 300; ++run) {
        auto r = checkFiles(t.path(), &m);
        ASSERT_TRUE(r) << "run " << run;
        ASSERT_EQ(r->size(), 1u) << "run " << run;
        EXPECT_EQ((*r)[0].path, "g2");
    }
}
