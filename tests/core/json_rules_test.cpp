/*
 * Checks the way from JSON text to typed values and back: the json parsers build a tree, fromJson
 * fills a struct from it, and toJson with json::dump writes it out again. parseManifest reads a
 * manifest without that detour, so it is run beside the tree reading on the same texts and must
 * agree in values and error messages. Times and file digests are also checked for the exact text
 * they give back.
 */
#include <cctype>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "content/documents.h"
#include "core/json_rules.h"

using namespace ef;

// "Path" and "path" both name the one field, so the later "b" replaces "a"; "SIZE" fills size, and
// the unknown "extra" is passed over.
TEST(JsonRules, KeysMatchWithoutCaseAndLastDuplicateWins) {
    auto j = json::parseWhole(R"({"Path":"a","SIZE":3,"extra":true,"path":"b"})");
    ASSERT_TRUE(j);
    GameFile f;
    ASSERT_TRUE(fromJson(*j, f));
    EXPECT_EQ(f.path, "b");
    EXPECT_EQ(f.size, 3);
}

TEST(JsonRules, StrictIntegers) {
    struct {
        const char* doc;
        bool ok;
        int64_t want;
    } cases[] = {
        {R"({"size":9223372036854775807})", true, INT64_MAX},
        {R"({"size":-5})", true, -5},
        {R"({"size":null})", true, 0},
        {R"({})", true, 0},
        {R"({"size":9223372036854775808})", false, 0},
        {R"({"size":1.0})", false, 0},
        {R"({"size":1e3})", false, 0},
        {R"({"size":"12"})", false, 0},
    };
    // The range ends at INT64_MAX, and one more is refused rather than wrapped or rounded. A null
    // or absent field leaves 0. 1.0 and 1e3 are refused although their values are whole, because
    // the number must be written as an integer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto j = json::parseWhole(c.doc);
        ASSERT_TRUE(j);
        GameFile f;
        auto r = fromJson(*j, f);
        EXPECT_EQ(bool(r), c.ok);
        if (c.ok) {
            EXPECT_EQ(f.size, c.want);
        }
    }
}

// parseFirst ignores what follows the first value, while parseWhole allows only white space around
// it.
TEST(JsonRules, OneValueThenStopVersusWholeText) {
    EXPECT_TRUE(json::parseFirst(R"([1,2] trailing garbage)"));
    EXPECT_FALSE(json::parseWhole(R"({"a":1} {"b":2})"));
    EXPECT_TRUE(json::parseWhole(" {\"a\":1}\n "));
    auto empty = json::parseFirst("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
}

namespace {
// Wraps inner in depth levels, arrays and objects by turns, starting with an array: depth 3 gives
// [{"k":[1]}]. The second loop counts down so that each closing bracket matches its opener.
std::string nested(int depth, const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
}
}  // namespace

// Trees are copied and written out by recursion: a document nested deeper than the limit is refused with a
// clear error before any tree exists, by every reader.
TEST(JsonRules, NestingDeeperThanTheLimitIsRefused) {
    using Reader = std::function<Result<Json>(std::string_view)>;
    // The third reader's filter keeps everything, so it differs from the second only in going
    // through the callback overload.
    const std::vector<std::pair<std::string, Reader>> readers{
        {"first value", [](std::string_view t) { return json::parseFirst(t); }},
        {"whole text", [](std::string_view t) { return json::parseWhole(t); }},
        {"whole text, filtered",
         [](std::string_view t) { return json::parseWhole(t, [](int, Json::parse_event_t, Json&) { return true; }); }},
    };
    // The limit is spelt out in this text, so a change of json::kMaxDepth has to be made here too.
    const std::string tooDeep = "json: nesting deeper than 256 levels";
    struct Case {
        std::string name, doc;
        bool ok;
    };
    // The unclosed document must fail for its depth and not for its missing end, so depth is
    // judged first. In the text case an escaped quote comes before {{{ and an escaped backslash
    // before the closing quote; misreading either would count brackets wrongly. In the last case
    // the text is one backslash and ends at the next quote, so the nesting after it counts, and
    // the outer array makes it one level too deep.
    const std::vector<Case> cases{
        {"at the limit", nested(json::kMaxDepth), true},
        {"one level more", nested(json::kMaxDepth + 1), false},
        {"200 KB of brackets", std::string(100000, '[') + std::string(100000, ']'), false},
        {"unclosed", std::string(100000, '['), false},
        {"brackets inside texts do not count",
         nested(json::kMaxDepth, "\"" + std::string(1000, '[') + "\\\"{{{\\\\\"") + " ", true},
        {"a text that ends in an escaped backslash", "[\"\\\\\"," + nested(json::kMaxDepth) + "]", false},
    };
    for (const auto& [readerName, read] : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(readerName + ": " + c.name);
            auto r = read(c.doc);
            if (c.ok) {
                ASSERT_TRUE(r) << r.error().message();
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message(), tooDeep);
            }
        }
    }
    // The first value alone counts for a reader that stops after it.
    EXPECT_TRUE(json::parseFirst("[1] " + std::string(1000, '[')));
    // Here the first value is a text holding a bracket, which must not open a level; the 1000
    // brackets after it are never reached.
    EXPECT_TRUE(json::parseFirst("\"[\" " + std::string(1000, '[')));

    // A tree at the limit is copied and written out on a task's own stack.
    auto doc = json::parseWhole(nested(json::kMaxDepth));
    ASSERT_TRUE(doc);
    std::string written;
    // Both the copy and the dump recurse once per level, so they run on a new thread's stack,
    // which can be smaller than the main one. The join comes before written is read.
    std::thread([&] {
        Json copy = *doc;
        written = json::dump(copy);
    }).join();
    EXPECT_EQ(written, nested(json::kMaxDepth));
}

TEST(JsonRules, CompactWriterEscapesAndKeepsFieldOrder) {
    AddonInfo a;
    a.name = "<b>Fish & Chips</b>";
    a.folder = "F";
    EXPECT_EQ(json::dump(toJson(a)),
              R"({"name":"\u003cb\u003eFish \u0026 Chips\u003c/b\u003e","description":"","version":"","path":"","folder":"F","size":0,"hash":""})");
    a.dependencies = {"Lib"};
    // Once filled, the list appears between folder and size, not at the end.
    EXPECT_NE(json::dump(toJson(a)).find(R"("folder":"F","dependencies":["Lib"],"size")"), std::string::npos);
}

TEST(JsonRules, ManifestTimeAndZeroTime) {
    Manifest m;
    auto j = json::parseWhole(R"({"version":"1.2","generated_at":"2026-03-01T10:20:30.500+02:00"})");
    ASSERT_TRUE(j);
    ASSERT_TRUE(fromJson(*j, m));
    // 10:20:30.500 at +02:00 is 08:20:30.5 in UTC, with the trailing zeros of the fraction
    // dropped.
    EXPECT_EQ(formatRFC3339(m.generatedAt), "2026-03-01T08:20:30.5Z");
    Manifest none;
    // A time never set is written as the first day of year 1. The 54 characters compared end just
    // inside the next key.
    EXPECT_EQ(json::dump(toJson(none)).substr(0, 54), R"({"version":"","generated_at":"0001-01-01T00:00:00Z","b)");
    auto dateOnly = json::parseWhole(R"({"generated_at":"2026-03-01"})");
    EXPECT_FALSE(fromJson(*dateOnly, m));
}

TEST(Rfc3339, ReadAnyOffsetWriteUtcWithTrimmedFraction) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2026-12-15T07:00:00Z", "2026-12-15T07:00:00Z"},
        {"2026-12-15T07:00:00.123456789Z", "2026-12-15T07:00:00.123456789Z"},
        {"2026-12-15T07:00:00.100-01:30", "2026-12-15T08:30:00.1Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) {
        // The offset is subtracted to reach UTC: 07:00 at -01:30 becomes 08:30.
        auto t = parseRFC3339(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(formatRFC3339(*t), c.out);
    }
    // Refused are a date alone, a space for the T, a day the month lacks, a missing offset, a
    // point without digits and hour 25.
    for (const char* bad : {"2026-12-15", "2026-12-15 07:00:00Z", "2026-02-30T00:00:00Z", "2026-12-15T07:00:00",
                            "2026-12-15T07:00:00.Z", "2026-12-15T25:00:00Z"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

// Reading the manifest entry by entry must give exactly what the tree reading gives, errors included.
TEST(JsonRules, ManifestReadAsItStreamsMatchesTheTree) {
    // No expected results are listed, since the tree reading supplies them. A new document needs
    // only its text here.
    const char* docs[] = {
        R"({"version":"1","client_files":[{"path":"a","size":1,"hash":"h"},null,{"PATH":"b","path":"c"}]})",
        // duplicates of the list in other letter case and exact: the last one wins, wherever it stands
        R"({"client_files":[{"path":"first"}],"Client_Files":[{"path":"second"}]})",
        R"({"client_files":[{"path":"first"}],"CLIENT_FILES":[{"path":"second"}],"client_files":[{"path":"third"}]})",
        R"({"client_files":[{"path":"a"}],"client_FILES":null})",
        // a bad entry in a list that a later duplicate replaces is never read
        R"({"client_files":[{"size":1.5}],"Client_files":[{"path":"ok"}]})",
        R"({"client_files":[{"path":"ok"}],"Client_files":[{"size":"x"},{"size":2.5}]})",
        R"({"client_files":[{"path":"ok"},"text"]})",
        R"({"client_files":[[1,2]]})",
        R"({"client_files":{"path":"a"}})",
        R"({"client_files":7,"client_files":[]})",
        // the first error in reading order, not in text order
        R"({"client_files":[{"size":-0.5}],"version":3})",
        R"({"client_files":[{"size":1.5}],"addons":[{"size":"x"}]})",
        // the text must parse before any field error counts
        R"({"client_files":[{"size":1.5}],"version":"1" x})",
        R"({"client_files":[{"path":"a"})",
        "",
        // other places where arrays and the key may appear
        R"({"x":{"client_files":[{"path":1}]},"client_files":[{"path":"top"}]})",
        R"([{"client_files":[{"path":"a"}]}])",
        "null",
        R"({"addons":[{"name":"n","folders":["a",null]}],"base_download":{"Size":4},"client_files":[]})",
        R"({"version":"v","generated_at":"2026-01-02T03:04:05Z"})",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        Manifest tree;
        std::string treeError;
        // A field error is looked for only once the whole text has parsed, and that order decides
        // which message the streamed reading must give.
        if (auto j = json::parseWhole(doc); !j) treeError = j.error().message();
        else if (auto r = fromJson(*j, tree); !r) treeError = r.error().message();

        auto streamed = parseManifest(doc);
        if (!treeError.empty()) {
            ASSERT_FALSE(streamed) << "read a document the tree rejects";
            EXPECT_EQ(streamed.error().message(), treeError);
            continue;
        }
        ASSERT_TRUE(streamed) << streamed.error().message();
        // Compared as written text, which covers the fields that toJson writes and their order.
        EXPECT_EQ(json::dump(toJson(*streamed)), json::dump(toJson(tree)));
    }
}

// A file's digest is held compactly when it is the usual 64 lower-case hex digits; every text comes back
// exactly as it was read, and the check compares it trimmed and lower-cased as before.
TEST(JsonRules, FileDigestKeepsItsTextAndComparesNormalised) {
    const std::string lower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = lower;
    mixed[0] = 'E';
    std::string notHex = lower;
    // Still 64 characters long, so only a check of each digit, the last included, can tell it from
    // a real digest.
    notHex[63] = 'g';
    struct {
        std::string text;
        bool matchesLower;  // matches the lower-case digest above
    } cases[] = {
        {lower, true},
        {upper, true},
        {mixed, true},
        {"  " + lower + "\n", true},
        {lower.substr(0, 62), false},
        {lower + "0", false},
        {notHex, false},
        {"ff", false},
        {"", false},
        {"   ", false},
        {std::string(64, '0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // The text goes through json::dump so that the line break in one case is escaped and the
        // document stays valid.
        auto m = parseManifest(R"({"client_files":[{"path":"p","size":1,"hash":)" + json::dump(Json(c.text)) + "}]}");
        ASSERT_TRUE(m) << m.error().message();
        ASSERT_EQ(m->clientFiles.size(), 1u);
        const FileDigest& d = m->clientFiles[0].hash;
        EXPECT_EQ(d.text(), c.text);
        EXPECT_EQ(d.empty(), c.text.empty());
        // Writing must give back the original spelling, spaces and capitals included; the trimming
        // and lower-casing serve the comparison only.
        EXPECT_EQ(json::dump(toJson(m->clientFiles[0])),
                  R"({"path":"p","size":1,"hash":)" + json::dump(Json(c.text)) + "}");
        if (!c.text.empty()) {
            EXPECT_EQ(d.matches(lower), c.matchesLower);
        }
        // Copies are whole, whichever way the text is held.
        FileDigest copy = d;
        // The move empties the copy, not d, so d must still hold its own text afterwards.
        GameFile moved{"q", 2, std::move(copy)};
        EXPECT_EQ(moved.hash.text(), c.text);
        EXPECT_EQ(d.text(), c.text);
    }
    EXPECT_TRUE(FileDigest(std::string(64, '0')).matches(std::string(64, '0')));
}
