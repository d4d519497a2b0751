#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "app/app.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "fixtures.h"
#include "gamefiles/zip_extract.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace std::chrono_literals;
using ef::test::readFile;
using ef::test::TempDir;
using ef::test::writeFile;
using ef::test::writeZip;
namespace sfs = std::filesystem;

namespace {

// Sets the compression method of every entry (local and central headers) of an archive on disk.
void patchMethod(const std::string& path, uint16_t method) {
    std::string b = readFile(path);
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
        if (b.compare(i, 4, "PK\x03\x04") == 0 && i + 10 <= b.size()) {
            b[i + 8] = static_cast<char>(method & 0xff);
            b[i + 9] = static_cast<char>(method >> 8);
        } else if (b.compare(i, 4, "PK\x01\x02") == 0 && i + 12 <= b.size()) {
            b[i + 10] = static_cast<char>(method & 0xff);
            b[i + 11] = static_cast<char>(method >> 8);
        }
    }
    writeFile(path, b);
}

Status extract(const std::string& archive, const std::string& dest, std::shared_ptr<EventSink> sink = nullptr) {
    return extractZip(Context::background(), sink, archive, dest);
}

}  // namespace

TEST(ZipTotal, SumsFilesAndSaturates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<ZipEntryInfo> entries;
        int64_t want;
    };
    const uint64_t half = static_cast<uint64_t>(kMax) / 2 + 1;
    std::vector<Case> cases = {
        {{}, 0},
        {{{"a", false, 10}, {"d/", true, 4096}, {"b", false, 5}}, 15},
        {{{"a", false, half}, {"b", false, half}, {"c", false, 1}}, kMax},
        {{{"a", false, std::numeric_limits<uint64_t>::max()}, {"b", false, 5}}, kMax},
        {{{"a", false, static_cast<uint64_t>(kMax)}}, kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(extractTotalSize(c.entries), c.want);
}

TEST(ZipContainment, CleanedPrefixWithSeparator) {
    struct Case {
        std::string dest, target;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{
             {"/g/x", "/g/x", true},
             {"/g/x/", "/g/x/a", true},
             {"/g/x", "/g/xy/a", false},
             {"/g/x", "/g/a", false},
             {"/", "/anything", true},
             {"C:\\Games\\X", "C:\\Games\\X\\ok\\f", true},
             {"C:\\Games\\X", "c:\\games\\x\\f", false},  // byte for byte
             {"D:\\", "D:\\a", true},
         })
        EXPECT_EQ(withinDestination(c.dest, c.target), c.ok) << c.dest << " " << c.target;
}

TEST(ZipExtract, WritesEntriesAndSkipsThoseOutsideTheDestination) {
    TempDir t;
    std::string zip = t.sub("game.zip");
    writeZip(zip, {
                      {"../evil.txt", "evil"},
                      {"sub\\..\\..\\evil2.txt", "evil"},
                      {"ok/file.txt", "hello"},
                      {"/abs/file.txt", "abs"},
                      {"./", "", true},
                      {"empty/", "", true},
                      {"big.bin", std::string(200000, 'z')},
                      {"stored.txt", "kept as is", false, true},
                  });
    std::string dest = t.sub("X");
    auto shell = std::make_shared<test::RecordingShell>();
    ASSERT_TRUE(extract(zip, dest, shell));
    EXPECT_EQ(readFile(t.sub("X/ok/file.txt")), "hello");
    EXPECT_EQ(readFile(t.sub("X/abs/file.txt")), "abs");
    EXPECT_EQ(readFile(t.sub("X/stored.txt")), "kept as is");
    EXPECT_EQ(readFile(t.sub("X/big.bin")), std::string(200000, 'z'));
    EXPECT_TRUE(sfs::is_directory(t.sub("X/empty")));
    EXPECT_FALSE(sfs::exists(t.sub("evil.txt")));
    EXPECT_FALSE(sfs::exists(t.sub("evil2.txt")));
    EXPECT_FALSE(sfs::exists(t.sub("X/evil2.txt")));

    auto ev = shell->events("extract-progress");
    ASSERT_GE(ev.size(), 2u);
    const int64_t total = 4 + 4 + 5 + 3 + 200000 + 10;
    EXPECT_EQ(ev.front().payload["received"], 0);
    EXPECT_EQ(ev.front().payload["total"], total);
    EXPECT_EQ(ev.front().payload["file"], "game.zip");
    // Skipped entries are never read, so the count ends below the total.
    EXPECT_EQ(ev.back().payload["received"], 5 + 3 + 200000 + 10);
}

TEST(ZipExtract, ReaderErrorsKeepTheirTexts) {
#ifdef _WIN32
    const std::string kNoSuchFile = "file not found";  // the system's own words
#else
    const std::string kNoSuchFile = "no such file or directory";
#endif
    TempDir t;
    writeFile(t.sub("text.zip"), "this is not an archive at all, just some text that is long enough");
    writeFile(t.sub("zero.zip"), "");
    struct Case {
        std::string archive, want;
    };
    for (const Case& c : std::vector<Case>{
             {t.sub("text.zip"), "could not open archive (not a zip?): zip: not a valid zip file"},
             {t.sub("zero.zip"), "could not open archive (not a zip?): zip: not a valid zip file"},
             {t.sub("missing.zip"), "could not open archive (not a zip?): open " + t.sub("missing.zip") + ": " + kNoSuchFile},
         }) {
        auto r = extract(c.archive, t.sub("never"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_FALSE(sfs::exists(t.sub("never"))) << "nothing is created before the archive opens";
    }

    // A damaged entry: a flipped data byte of a stored entry fails its CRC-32; the partial file stays.
    std::string damaged = t.sub("damaged.zip");
    writeZip(damaged, {{"a.txt", "first"}, {"b.bin", std::string(70000, 'q'), false, true}, {"c.txt", "third"}});
    std::string bytes = readFile(damaged);
    size_t at = bytes.find(std::string(100, 'q'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 50000] = 'Q';
    writeFile(damaged, bytes);
    auto r = extract(damaged, t.sub("D"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "zip: checksum error");
    EXPECT_EQ(readFile(t.sub("D/a.txt")), "first");
    EXPECT_TRUE(sfs::exists(t.sub("D/b.bin")));
    EXPECT_FALSE(sfs::exists(t.sub("D/c.txt")));

    // An entry packed with a method the reader does not know.
    std::string odd = t.sub("odd.zip");
    writeZip(odd, {{"a.txt", "data", false, true}});
    patchMethod(odd, 97);
    auto u = extract(odd, t.sub("U"));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "zip: unsupported compression algorithm");

    // A folder where the archive has a file: the file-system error, unchanged.
    writeZip(t.sub("clash.zip"), {{"a", "x"}});
    sfs::create_directories(t.sub("C/a"));
    auto clash = extract(t.sub("clash.zip"), t.sub("C"));
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().message().find(winpath::join({t.path(), "C", "a"})), std::string::npos) << clash.error().message();
}

// Only stored and deflated entries are unpacked, even where the ZIP library could read more: an entry packed
// with any other method stops the extraction at that entry, with what came before it kept.
TEST(ZipExtract, OnlyStoredAndDeflatedEntriesAreUnpacked) {
    TempDir t;
    struct Case {
        const char* name;
        zip_int32_t method;
        bool required;  // the library this project builds with writes it; the others are tried when it can
    } cases[] = {
#ifdef _WIN32
        {"bzip2", ZIP_CM_BZIP2, false},  // the Windows libzip is built with deflate alone
#else
        {"bzip2", ZIP_CM_BZIP2, true},
#endif
#ifdef ZIP_CM_XZ
        {"xz", ZIP_CM_XZ, false},
#endif
#ifdef ZIP_CM_ZSTD
        {"zstd", ZIP_CM_ZSTD, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!zip_compression_method_supported(c.method, 1)) {
            ASSERT_FALSE(c.required) << "libzip cannot write " << c.name << " entries here";
            continue;
        }
        std::string archive = t.sub(std::string(c.name) + ".zip");
        std::string dest = t.sub(std::string("out-") + c.name);
        writeZip(archive, {{"a.txt", "deflated first"},
                           {"b.txt", std::string(5000, 'b'), false, false, c.method},
                           {"c.txt", "stored after", false, true}});
        // The archive really holds the method, and the library itself would read it back.
        zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
        ASSERT_NE(za, nullptr);
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, 1, 0, &st), 0);
        EXPECT_EQ(st.comp_method, static_cast<zip_uint16_t>(c.method));
        zip_file_t* zf = zip_fopen_index(za, 1, 0);
        EXPECT_NE(zf, nullptr) << "the library reads this method";
        if (zf) zip_fclose(zf);
        zip_discard(za);

        auto r = extract(archive, dest);
        EXPECT_FALSE(r) << "an entry packed with " << c.name << " was unpacked";
        EXPECT_EQ(r ? "" : r.error().message(), "zip: unsupported compression algorithm");
        EXPECT_EQ(readFile(dest + "/a.txt"), "deflated first");
        EXPECT_FALSE(sfs::exists(dest + "/b.txt"));
        EXPECT_FALSE(sfs::exists(dest + "/c.txt"));
    }

    // Stored and deflated entries side by side still unpack.
    writeZip(t.sub("plain.zip"), {{"d/a.txt", "deflated"}, {"d/b.txt", "stored", false, true}});
    ASSERT_TRUE(extract(t.sub("plain.zip"), t.sub("plain")));
    EXPECT_EQ(readFile(t.sub("plain/d/a.txt")), "deflated");
    EXPECT_EQ(readFile(t.sub("plain/d/b.txt")), "stored");
}

TEST(ZipExtract, EmptyArchiveAndReExtraction) {
    TempDir t;
    // The smallest valid archive: an end-of-central-directory record alone.
    writeFile(t.sub("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    auto shell = std::make_shared<test::RecordingShell>();
    ASSERT_TRUE(extract(t.sub("empty.zip"), t.sub("E/deep"), shell));
    EXPECT_TRUE(sfs::is_directory(t.sub("E/deep")));
    auto ev = shell->events();
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.payload["received"], 0);
        EXPECT_EQ(e.payload["total"], 0);
        EXPECT_EQ(e.payload["percent"], 0.0);
    }

    writeZip(t.sub("v1.zip"), {{"a.txt", "one"}, {"old.txt", "old"}});
    writeZip(t.sub("v2.zip"), {{"a.txt", "two, longer"}});
    ASSERT_TRUE(extract(t.sub("v1.zip"), t.sub("G")));
    writeFile(t.sub("G/mine.txt"), "user file");
    ASSERT_TRUE(extract(t.sub("v2.zip"), t.sub("G")));
    EXPECT_EQ(readFile(t.sub("G/a.txt")), "two, longer");
    EXPECT_EQ(readFile(t.sub("G/old.txt")), "old");
    EXPECT_EQ(readFile(t.sub("G/mine.txt")), "user file");
}

// Players keep their games below folders named in their own scripts: the archive is read from such a folder
// and its files land there; an empty file there is still no archive.
TEST(ZipExtract, ArchiveAndDestinationBelowANonAsciiFolder) {
    TempDir t;
    const std::string dir = winpath::join({t.path(), "Spiele \xc3\x84pfel \xe6\xb8\xb8\xe6\x88\x8f"});
    writeZip(t.sub("made.zip"), {{"Heronfold-Vyrn/Vyrn.exe", "game"}, {"Heronfold-Vyrn/Data/\xc3\xa9t\xc3\xa9.txt", "summer"}});
    // Copied there through the file layer, which spells every name as UTF-8 on every system.
    const std::string archive = winpath::join({dir, "game.zip"});
    ASSERT_TRUE(fs::mkdirAll(dir));
    ASSERT_TRUE(fs::writeFileAtomic(archive, readFile(t.sub("made.zip"))));
    auto shell = std::make_shared<test::RecordingShell>();
    auto r = extract(archive, dir, shell);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::readFile(winpath::join({dir, "Heronfold-Vyrn", "Vyrn.exe"})).value_or("<missing>"), "game");
    EXPECT_EQ(fs::readFile(winpath::join({dir, "Heronfold-Vyrn", "Data", "\xc3\xa9t\xc3\xa9.txt"})).value_or("<missing>"),
              "summer");
    ASSERT_FALSE(shell->events("extract-progress").empty());
    EXPECT_EQ(shell->events("extract-progress").back().payload["received"], 4 + 6);

    const std::string zero = winpath::join({dir, "zero.zip"});
    ASSERT_TRUE(fs::writeFileAtomic(zero, ""));
    auto z = extract(zero, winpath::join({dir, "never"}));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "could not open archive (not a zip?): zip: not a valid zip file");
    EXPECT_FALSE(fs::entryExists(winpath::join({dir, "never"})));
}

TEST(ZipExtract, CancelIsSeenBetweenEntries) {
    TempDir t;
    writeZip(t.sub("two.zip"), {{"first.bin", std::string(3 * 1024 * 1024, 'a'), false, true}, {"second.txt", "2"}});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto shell = std::make_shared<test::RecordingShell>();
    int seen = 0;
    // The first (forced) event holds the extraction long enough for the next unforced event to pass the
    // throttle while the first entry is being copied; that one cancels.
    shell->onEvent = [&, cancel = cancel](const test::RecordedEvent& e) {
        if (++seen == 1) std::this_thread::sleep_for(200ms);
        else if (e.payload["received"].get<int64_t>() > 0) cancel();
    };
    auto r = extractZip(ctx, shell, t.sub("two.zip"), t.sub("out"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled by user");
    EXPECT_EQ(sfs::file_size(t.sub("out/first.bin")), 3u * 1024 * 1024) << "the running entry is finished";
    EXPECT_FALSE(sfs::exists(t.sub("out/second.txt")));
}

TEST(ZipExtract, AppRunsInTheLiveOperationOnly) {
    TempDir t;
    writeZip(t.sub("a.zip"), {{"a.txt", "a"}});
    App app;
    // Nothing live: runs to its end whatever is cancelled meanwhile.
    ASSERT_TRUE(app.ExtractZip(t.sub("a.zip"), t.sub("one")));
    EXPECT_EQ(readFile(t.sub("one/a.txt")), "a");

    // A live operation that is then cancelled stops the extraction before its first entry.
    (void)app.startOperation();
    Context op = app.operationContext();
    app.CancelOperation();
    ASSERT_TRUE(op.cancelled());
    // After the cancel nothing is live any more, so a new extraction runs normally ...
    ASSERT_TRUE(app.ExtractZip(t.sub("a.zip"), t.sub("two")));
    // ... while one holding the cancelled operation stops.
    auto r = extractZip(op, nullptr, t.sub("a.zip"), t.sub("three"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled by user");
    EXPECT_FALSE(sfs::exists(t.sub("three/a.txt")));
}
