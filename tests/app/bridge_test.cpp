/*
 * Drives the bridge through which the page calls App methods by name. Arguments come as the text
 * of a JSON array; the answer holds an ok flag and a value, which is JSON on success and the error
 * message on failure. Name, number and types of the arguments are checked before the App is
 * reached. The App keeps its settings between calls, so calls within one test can build on each
 * other.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "support/temp_dir.h"

using namespace ef;

namespace {
// The order of members matters: XDG_CONFIG_HOME points at the temporary folder before the App is
// made, and the bridge, whose methods work on the App, is destroyed before it.
struct BridgeFixture : ::testing::Test {
    test::TempDir cfg;
    test::ScopedEnv env{"XDG_CONFIG_HOME", cfg.path().c_str()};
    App app;
    Bridge bridge;
    void SetUp() override { registerBoundMethods(bridge, app); }
};
}  // namespace

// Only asks whether each name is bound; no method is run.
TEST_F(BridgeFixture, EveryMethodOfThePageIsBound) {
    for (const char* m : {"AppVersion", "CancelOperation", "CheckDiskSpace", "CheckFiles", "CheckForUpdates", "DetectGame",
                          "DownloadFile", "ExtractZip", "FetchLauncherInfo", "FetchNews", "FetchRemoteManifest",
                          "GetInstallDir", "GetLaunchArgs", "InstallAddon", "InstallAddonFromURL", "InstallGame",
                          "InstalledVersion", "LaunchGame", "LauncherUpdateBlocked", "ListInstalledAddons", "PendingUpdate", "PickDirectory",
                          "RecordInstall", "RemoveAddon", "SetInstallDir", "SetLaunchArgs", "UninstallGame",
                          "UpdateAvailable", "UpdateLauncher"})
        EXPECT_TRUE(bridge.has(m)) << m;
}

TEST_F(BridgeFixture, CallsAnswerLikeThePageExpects) {
    struct {
        const char* method;
        const char* args;
        bool ok;
        const char* value;
    } cases[] = {
        {"AppVersion", "[]", true, "\"0.8.12\""},
        {"CancelOperation", "[]", true, ""},
        {"SetInstallDir", "[\"   \"]", false, "missing install directory"},
        {"SetInstallDir", "[\"  /games/vyrn \\n\"]", true, ""},
        {"GetInstallDir", "[]", true, "\"/games/vyrn\""},
        {"SetLaunchArgs", "[\" -windowed <x> \"]", true, ""},
        {"GetLaunchArgs", "[]", true, "\"-windowed \\u003cx\\u003e\""},
        // Refused before the App is reached.
        {"NoSuchMethod", "[]", false, "no bound method named \"NoSuchMethod\""},
        {"SetInstallDir", "[]", false, "SetInstallDir expects 1 argument(s), got 0"},
        {"SetInstallDir", "[1]", false, "argument 1 of SetInstallDir must be text"},
        {"AppVersion", "[1]", false, "AppVersion expects 0 argument(s), got 1"},
        {"DownloadFile", "[\"u\",\"d\",\"h\",\"big\"]", false, "argument 4 of DownloadFile must be integer"},
        {"DownloadFile", "[\"u\",\"d\",\"h\",1.5]", false, "argument 4 of DownloadFile must be integer"},
        {"UpdateAvailable", "{}", false, "UpdateAvailable expects 1 argument(s), got 0"},
        {"CheckFiles", "[\"d\", {\"client_files\": [{\"size\": 1.5}]}]", false, "argument 2 of CheckFiles must be record"},
        // A null text is empty text; a null manifest is no manifest at all, not an empty one.
        {"SetInstallDir", "[null]", false, "missing install directory"},
        {"DetectGame", "[null]", true, "\"\""},
        {"CheckFiles", "[\"d\", null]", false, "manifest is nil"},
        {"CheckFiles", "[null, {}]", true, "[]"},
        {"SetInstallDir", "[{}]", false, "argument 1 of SetInstallDir must be text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args);
        BridgeAnswer a = bridge.call(c.method, c.args);
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.value, c.value);
    }
}

// Arguments nested deeper than any call needs are refused before a tree is built, on both readers (a manifest
// argument is read as it streams).
TEST_F(BridgeFixture, DeeplyNestedArgumentsAreRefused) {
    // The brackets balance, so only the limit of 256 levels can refuse them. SetInstallDir gets
    // one argument too many here, yet the answer is the JSON error, as parsing comes before
    // counting.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* method : {"SetInstallDir", "CheckFiles"}) {
        SCOPED_TRACE(method);
        BridgeAnswer a = bridge.call(method, "[\"d\"," + deep + "]");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, std::string("arguments of ") + method + " are not valid JSON: json: nesting deeper than 256 levels");
    }
}

TEST_F(BridgeFixture, ResultsBecomeJsonAndMissingListsNull) {
    // A bridge of its own, so the conversion of results is tested with made-up methods and without
    // the App.
    Bridge b;
    b.bind<Result<std::vector<GameFile>>, int64_t>("Files", [](int64_t n) -> Result<std::vector<GameFile>> {
        if (n < 0) return fail(errorf("outer: %w", Error("inner cause")));
        return std::vector<GameFile>(static_cast<size_t>(n), GameFile{"a\\b", 3, "ff"});
    });
    // An optional without a value becomes null, while the empty vector from Files becomes "[]";
    // the page can tell the two apart.
    b.bind<std::optional<std::vector<std::string>>>("Maybe", [] { return std::optional<std::vector<std::string>>(); });
    // The path holds a single backslash, which JSON writes as two.
    EXPECT_EQ(b.call("Files", "[1]").value, R"([{"path":"a\\b","size":3,"hash":"ff"}])");
    EXPECT_EQ(b.call("Files", "[0]").value, "[]");
    EXPECT_EQ(b.call("Maybe", "[]").value, "null");
    BridgeAnswer err = b.call("Files", "[-1]");
    EXPECT_FALSE(err.ok);
    EXPECT_EQ(err.value, "outer: inner cause");
}

// A manifest argument is read while the argument text is parsed; the answer must be the one the tree gives.
TEST_F(BridgeFixture, ManifestArgumentsReadAsTheyParseAnswerAsFromTheTree) {
    test::TempDir dir;
    // One byte long, so an entry for "a" with size 1 matches, while b and c do not exist.
    test::writeFile(dir.sub("a"), "1");
    // Dumped as JSON so that the path is quoted and escaped before it is pasted into the argument
    // texts.
    const std::string d = json::dump(Json(dir.path()));
    // Inputs on which a streaming reader could differ from the tree: repeated keys, keys that
    // differ only in case, a wrong type under one of them, client_files nested deeper, null
    // entries, a manifest that is null or an array, one argument too many or too few, and text
    // that breaks off before the last bracket.
    const std::string cases[] = {
        "[" + d + R"(,{"client_files":[{"path":"a","size":1},{"path":"b","size":2}]}])",
        "[" + d + R"(,{"client_files":[{"path":"b"}],"Client_Files":[{"path":"c"}],"client_files":[{"path":"a","size":1}]}])",
        "[" + d + R"(,{"client_files":[{"size":1.5}],"CLIENT_FILES":[{"path":"b"}]}])",
        "[" + d + R"(,{"client_files":[{"path":"b"}],"CLIENT_FILES":[{"size":"x"}]}])",
        "[" + d + R"(,{"client_files":"b"}])",
        "[" + d + R"(,{"x":{"client_files":[{"path":1}]},"client_files":[null,{"path":"b"}]}])",
        "[" + d + R"(,null])",
        "[" + d + R"(,[{"client_files":[{"path":"b"}]}]])",
        "[" + d + R"(,{"client_files":[{"path":"b"}]},{"client_files":[{"path":"c"}]}])",
        R"([{"client_files":[{"path":"b"}]},{"client_files":[{"path":"c"}]}])",
        "[" + d + R"(,{"client_files":[{"path":"b"}]})",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        BridgeAnswer streamed = bridge.call("CheckFiles", args);
        auto tree = json::parseWhole(args);
        // When the text does not parse there is no tree to call with. The call with "[" then
        // supplies a failed answer, whose message is replaced by the one the parser gave for the
        // real text.
        BridgeAnswer expected = tree ? bridge.callJson("CheckFiles", *tree) : bridge.call("CheckFiles", "[");
        if (!tree) expected.value = "arguments of CheckFiles are not valid JSON: " + tree.error().message();
        EXPECT_EQ(streamed.ok, expected.ok);
        EXPECT_EQ(streamed.value, expected.value);
    }
}
