/*
 * Checks the rules by which the shell treats its page: which addresses belong to it, which file
 * and type answer a request, which policy is sent, and which addresses may be opened outside. The
 * later tests cover the bridge between page and program, from the generated scripts to the reading
 * of a call and its arguments. These are functions from text to a value, so the tests need no
 * window and mostly run through tables of input and expected result. Malformed input is expected
 * to give a refusal or a default.
 */
#include "shell/page_rules.h"

#include <gtest/gtest.h>

namespace ef::page {
namespace {

TEST(PageOrigin, OnlyThePackagedOriginCounts) {
    struct Case {
        const char* uri;
        bool packaged;
    } cases[] = {
        {"emberfield://app/index.html", true},
        {"emberfield://app/", true},
        {"emberfield://app", true},
        {"emberfield://app?x=1", true},
        {"emberfield://app#top", true},
        {"EMBERFIELD://APP/index.html", true},
        {"emberfield://app.evil.example/", false},
        {"emberfield://app@evil.example/", false},
        {"emberfield://app:8080/", false},
        {"emberfield://apple/", false},
        {"emberfield://other/", false},
        {"https://app/", false},
        {"http://127.0.0.1/", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"data:text/html,hi", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPackagedUri(c.uri), c.packaged) << c.uri;
}

TEST(PageFiles, RootIsTheStartPageAndTypesFollowExtensions) {
    EXPECT_EQ(filePathFor(""), "/index.html");
    EXPECT_EQ(filePathFor("/"), "/index.html");
    EXPECT_EQ(filePathFor("/assets/index-B0.js"), "/assets/index-B0.js");
    // A path without its leading slash gets one, so both spellings name the same file.
    EXPECT_EQ(filePathFor("assets/a.css"), "/assets/a.css");

    // The extension is taken from the last path segment and compared without regard to case:
    // "/dir.v1/noext" has none in spite of its dot, and ".JPG" counts as a JPEG.
    struct Case {
        const char* path;
        const char* mime;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-B0OKVaSs.js", "text/javascript; charset=utf-8"},
        {"/assets/style-hI9uAD1w.css", "text/css; charset=utf-8"},
        {"/assets/background.JPG", "image/jpeg"},
        {"/assets/close.png", "image/png"},
        {"/assets/cinzel-latin-700-normal.woff2", "font/woff2"},
        {"/assets/icon.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/noext", "application/octet-stream"},
        {"/dir.v1/noext", "application/octet-stream"},
        {"/file.unknown", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mimeTypeFor(c.path), c.mime) << c.path;
}

TEST(PageCsp, TheBuildsLineIsUsedElseTheDefault) {
    // The line break that ends the build's line is trimmed off, because it may not appear in a
    // header value.
    EXPECT_EQ(contentSecurityPolicy("default-src 'self'; script-src 'self' 'sha256-abc='\n"),
              "default-src 'self'; script-src 'self' 'sha256-abc='");
    EXPECT_EQ(contentSecurityPolicy(""), kDefaultCsp);
    EXPECT_EQ(contentSecurityPolicy("  \n"), kDefaultCsp);
    // A second line would split the header: refused whole.
    EXPECT_EQ(contentSecurityPolicy("default-src 'self'\nX-Evil: 1"), kDefaultCsp);
    EXPECT_EQ(contentSecurityPolicy("default-src 'self'\r"), "default-src 'self'");
}

// A demo build whose tests serve the content origin on another port: every mention of the origin moves, and
// the policy admits the start page's inline script by the hash of its text as served.
TEST(PageMovedOrigin, EveryMentionIsReplaced) {
    const struct {
        const char* text;
        const char* moved;
    } cases[] = {
        {"", ""},
        {"no origin here", "no origin here"},
        {"https://localhost:47801", "https://localhost:50123"},
        {"a=\"https://localhost:47801/\",b=`${\"https://localhost:47801\"}/api`",
         "a=\"https://localhost:50123/\",b=`${\"https://localhost:50123\"}/api`"},
        {"https://localhost:4780", "https://localhost:4780"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceAll(c.text, "https://localhost:47801", "https://localhost:50123"), c.moved) << c.text;
    // Each of the three letters becomes two, giving six. Searching the replacement again would
    // find a new "a" every time and never end.
    EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa") << "replaced text is not searched again";
    // An empty search text matches everywhere, so it is treated as nothing to replace.
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

TEST(PageMovedOrigin, TheInlineScriptIsTheOneWithoutSrc) {
    // There is a result only when exactly one closed script has no src attribute. Two inline
    // scripts give none, and "data-srcset" doesn't count as src. The line breaks inside the tags
    // belong to the text, since a hash made without them would not match.
    const struct {
        const char* html;
        std::optional<std::string> script;
    } cases[] = {
        {"<head><script>var a = 1;</script><script type=\"module\" src=\"/src/main.js\"></script></head>", "var a = 1;"},
        {"<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>\n<SCRIPT>\n(x)\n</SCRIPT>", "\n(x)\n"},
        {"<script data-srcset=\"a\">y</script>", "y"},
        {"<script>a</script><script>b</script>", std::nullopt},
        {"<script src=\"/a.js\"></script>", std::nullopt},
        {"<scripts>a</scripts>", std::nullopt},
        {"<script>never closed", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = inlineScriptText(c.html);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.script) << c.html;
    }
}

TEST(PageOpenUrl, OnlyHttpAndHttpsWithAHost) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://news.heronfold-vyrn.example/post/1", true},
        {"http://localhost:8080/x", true},
        {"HTTPS://Example.com", true},
        {"https://user@example.com/", true},
        {"https://[::1]:8443/", true},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"emberfield://app/index.html", false},
        {"ftp://example.com/", false},
        {"mailto:a@example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n", false},
        {"https:\\\\example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOpenableUrl(c.url), c.ok) << c.url;
}

TEST(BridgeScripts, NamesAndAnswersAreQuotedForScript) {
    std::string s = pageWorldScript({"AppVersion", "DownloadFile"});
    EXPECT_NE(s.find(R"(["AppVersion","DownloadFile"])"), std::string::npos);
    // A placeholder left in the script would mean that the method list was not filled in.
    EXPECT_EQ(s.find("__EF_METHODS__"), std::string::npos);
    EXPECT_EQ(bridgeWorldScript().find("__EF_HANDLER__"), std::string::npos);
    EXPECT_NE(bridgeWorldScript().find(std::string("messageHandlers.") + std::string(kBridgeHandler)), std::string::npos);

    // Quotes, backslashes, a closing script tag and line separators never end the literal early.
    std::string r = deliverReplyScript(7, false, "bad \"path\" C:\\x </script>\u2028\u2029\n");
    // The page's script gets this text as source code, so a raw closing tag or line separator must
    // not appear in it even inside a quoted string.
    EXPECT_EQ(r.find("</script>"), std::string::npos);
    EXPECT_EQ(r.find("\u2028"), std::string::npos);
    EXPECT_EQ(r.find("\u2029"), std::string::npos);
    EXPECT_EQ(r.find('\n'), std::string::npos);
    EXPECT_NE(r.find("emberfield-bridge-reply"), std::string::npos);
    std::string e = deliverEventScript("download-progress", R"({"file":"a'b","percent":50})");
    EXPECT_NE(e.find("emberfield-bridge-event"), std::string::npos);
    // The payload is JSON text inside JSON inside a script string, so its quotes are escaped
    // twice: a quote first becomes \" and then \\\".
    EXPECT_NE(e.find(R"(\\\"percent\\\":50)"), std::string::npos) << e;
}

TEST(BridgeCalls, OnlyAnObjectWithAnIntegerIdAndTextKindAndNameIsACall) {
    auto c = parseBridgeCall(R"({"id":3,"kind":"app","name":"Install","args":["C:\\Games",{"a":1}]})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->id, 3);
    EXPECT_EQ(c->kind, "app");
    EXPECT_EQ(c->name, "Install");
    EXPECT_EQ(ef::json::dump(c->args), R"(["C:\\Games",{"a":1}])");
    // A call may leave out its arguments and then has an empty list, so code that handles calls
    // can count on having one.
    auto noArgs = parseBridgeCall(R"({"id":4,"kind":"shell","name":"quit"})");
    ASSERT_TRUE(noArgs.has_value());
    EXPECT_EQ(ef::json::dump(noArgs->args), "[]");
    // A fractional or quoted id is refused, not converted, and so is text after the object: an
    // answer could not be matched to such a call with certainty.
    for (const char* bad : {"", "[]", "\"call\"", R"({"kind":"app","name":"X"})", R"({"id":1.5,"kind":"app","name":"X"})",
                            R"({"id":"1","kind":"app","name":"X"})", R"({"id":1,"kind":2,"name":"X"})",
                            R"({"id":1,"kind":"app"})", R"({"id":1,"kind":"app","name":"X"} trailing)"})
        EXPECT_FALSE(parseBridgeCall(bad).has_value()) << bad;
}

TEST(BridgeCalls, WindowCoordinatesAreFiniteNumbersWithinAMillion) {
    // 12.6 is rounded to 13, not cut to 12, and 1000001 is just past the limit. The text "4" is
    // not read as a number.
    Json args = Json::parse(R"([12.6, -3, 1000001, "4", null, true])");
    EXPECT_EQ(windowCoordinate(args, 0), 13);
    EXPECT_EQ(windowCoordinate(args, 1), -3);
    EXPECT_EQ(windowCoordinate(args, 2), std::nullopt);
    // Indexes 3 to 5 are the text, the null and the boolean; 6 is past the end and must give no
    // value as well.
    for (size_t i = 3; i < 7; ++i) EXPECT_EQ(windowCoordinate(args, i), std::nullopt) << i;
    EXPECT_EQ(windowCoordinate(Json::object(), 0), std::nullopt);
}

}  // namespace
}  // namespace ef::page
