// The Windows shell's decisions about its web view, against a view of the test's own that records what the
// shell asks of it and reports events as the system web view would.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "core/json_rules.h"
#include "shell/embedded.h"
#include "shell/page_rules.h"
#include "shell/win/page_host.h"
#include "shell/win/web_view.h"

namespace ef::winshell {
namespace {

// Stands in for the system web view. Each request from the host is appended to a list and answered
// with a default Status, which the host takes as success; nothing is loaded or run.
class RecordingView : public WebView {
public:
    // The handlers the host registered. Tests call them directly to play the part of the web view
    // reporting an event.
    WebViewEvents events;
    std::vector<std::string> filters, scripts, navigations, posted;
    // What currentUri reports. It does not follow navigate, so a test sets it by hand to show a
    // view that has moved to another document.
    std::string current = "emberfield://app/index.html";

    void setEvents(WebViewEvents e) override { events = std::move(e); }
    Status addResourceFilter(const std::string& p) override { filters.push_back(p); return {}; }
    Status addDocumentScript(const std::string& s) override { scripts.push_back(s); return {}; }
    Status navigate(const std::string& uri) override { navigations.push_back(uri); return {}; }
    std::string currentUri() const override { return current; }
    Status postMessageJson(const std::string& json) override { posted.push_back(json); return {}; }
};

// The page's files as the executable carries them: sorted by path.
const EmbeddedFile kFiles[] = {
    {"/assets/app.js", "console.log(1)"},
    {"/assets/font.woff2", "wOF2"},
    {"/csp.txt", "default-src 'self'; img-src 'self' https://news.example\n"},
    {"/index.html", "<!doctype html><title>page</title>"},
};
// Matches the path exactly and returns null for anything else, which the host has to turn into a
// 404.
const EmbeddedFile* findFixture(std::string_view path) {
    for (const auto& f : kFiles)
        if (f.path == path) return &f;
    return nullptr;
}

// What the page sends: the call as a JSON text, posted as a string.
std::string call(long long id, std::string_view kind, std::string_view name, Json args = Json::array()) {
    Json m = Json::object();
    m["id"] = id;
    m["kind"] = std::string(kind);
    m["name"] = std::string(name);
    m["args"] = std::move(args);
    // Encoded twice: the inner dump makes the call's JSON text, the outer one wraps that text as a
    // JSON string. An object {"id":1} is thus sent as "{\"id\":1}", the form in which the view
    // hands over a posted string.
    return json::dump(Json(json::dump(m)));
}

// One message from the host to the page, unpacked: kind tells a bridge reply from an event, and
// detail holds the parsed contents.
struct Reply {
    std::string kind;
    Json detail;
};
// Undoes the host's two layers: the posted text is an object, and its detail member is a string
// that holds JSON text of its own.
Reply decode(const std::string& posted) {
    auto outer = json::parseWhole(posted);
    EXPECT_TRUE(outer && outer->is_object()) << posted;
    Reply r;
    r.kind = (*outer)["kind"].get<std::string>();
    auto d = json::parseWhole((*outer)["detail"].get<std::string>());
    EXPECT_TRUE(d.has_value()) << posted;
    // Text that does not parse has already failed the expectation above; a null value keeps this
    // line from dereferencing an empty result.
    r.detail = d ? *d : Json();
    return r;
}

class PageHostTest : public ::testing::Test {
protected:
    RecordingView view;
    Bridge bridge;
    std::vector<std::string> echoed;
    std::vector<std::pair<int, int>> moves;
    std::vector<std::string> opened;
    // What the fake browser call returns. The default is success; a test assigns a failure to see
    // how the host passes it on.
    Status openResult;
    int quits = 0;
    // Declared last so that it is destroyed first: the host works on view, and its callbacks use
    // the other members through this.
    std::unique_ptr<PageHost> host;

    void SetUp() override {
        // Echo is the only bound method. It records its argument, so a test can tell a call that
        // reached the app from one the host stopped.
        bridge.bind<std::string, std::string>("Echo", [this](std::string s) {
            echoed.push_back(s);
            return "echo:" + s;
        });
        PageHostSettings s;
        s.findFile = findFixture;
        // These names end up in the script the host adds to the page, so Echo must be bound before
        // they are read.
        s.methodNames = bridge.names();
        // Bound calls answer at once here; the shell runs them on a task and answers on the UI thread.
        s.callApp = [this](std::string name, std::string args, std::function<void(BridgeAnswer)> done) {
            // Since done runs before callApp returns, the reply is already in view.posted when
            // message() comes back, and tests need no waiting.
            done(bridge.call(name, args));
        };
        // The negative coordinate shows that the sign survives the way to the page, as on a screen
        // left of or above the main one.
        s.window.position = [] { return std::pair<int, int>{40, -12}; };
        s.window.move = [this](int x, int y) { moves.emplace_back(x, y); };
        s.window.quit = [this] {
            // The answer to the quit call is out before the shell ends.
            EXPECT_FALSE(view.posted.empty());
            ++quits;
        };
        s.window.openUrl = [this](const std::string& url) -> Status {
            opened.push_back(url);
            return openResult;
        };
        host = std::make_unique<PageHost>(view, std::move(s));
        // start() registers the handlers that message() calls. If it fails, the fatal assertion in
        // SetUp keeps the test body from running with empty handlers.
        ASSERT_TRUE(host->start());
    }
    // A message as the view reports it.
    void message(std::string_view source, bool top, const std::string& json) { view.events.webMessage(source, top, json); }
};

TEST_F(PageHostTest, StartServesThePackagedSchemeAddsTheBridgeAndOpensTheStartPage) {
    // Comparing the whole list also proves that no second, wider filter was added.
    EXPECT_EQ(view.filters, std::vector<std::string>{"emberfield://app/*"});
    ASSERT_EQ(view.scripts.size(), 1u);
    const std::string& script = view.scripts[0];
    // The transport speaks only for the packaged top document, and the page's API names the bound methods.
    EXPECT_NE(script.find("window.top !== window || location.origin !== 'emberfield://app'"), std::string::npos);
    EXPECT_NE(script.find("chrome.webview"), std::string::npos);
    EXPECT_NE(script.find("\"Echo\""), std::string::npos);
    EXPECT_EQ(view.navigations, std::vector<std::string>{"emberfield://app/index.html"});
    // The other tests call these handlers without looking, so each must be set once start() has
    // returned.
    ASSERT_TRUE(view.events.webMessage && view.events.navigationStarting && view.events.newWindowRequested &&
                view.events.resourceRequested && view.events.processFailed);
}

TEST_F(PageHostTest, ResourcesComeFromThePagesFilesWithTypeAndPolicy) {
    struct Case {
        const char* uri;
        int status;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"emberfield://app/", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"emberfield://app", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"emberfield://app/index.html?from=tray#top", 200, "text/html; charset=utf-8", "<!doctype html><title>page</title>"},
        {"EMBERFIELD://APP/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
        {"emberfield://app/assets/font.woff2", 200, "font/woff2", "wOF2"},
        // Not a file of the page, the policy file itself, or not the packaged origin: 404.
        {"emberfield://app/assets/missing.png", 404, "text/plain; charset=utf-8", "not found"},
        {"emberfield://app/csp.txt", 404, "text/plain; charset=utf-8", "not found"},
        {"emberfield://app/assets", 404, "text/plain; charset=utf-8", "not found"},
        {"emberfield://app.example/index.html", 404, "text/plain; charset=utf-8", "not found"},
        {"emberfield://app:8080/index.html", 404, "text/plain; charset=utf-8", "not found"},
        {"https://app/index.html", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        WebResponse r = view.events.resourceRequested(c.uri);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.body, c.body);
        // Expected on the 404 answers too, not just on files that were found.
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        // Every file of the page carries the page build's policy.
        EXPECT_EQ(r.header("Content-Security-Policy"),
                  c.status == 200 ? "default-src 'self'; img-src 'self' https://news.example" : "");
    }
}

// Uses its own host instead of the fixture, because the fixture's files include a policy.
TEST(PageHostPolicy, APageWithoutItsPolicyFileGetsTheStrictDefault) {
    RecordingView view;
    // Static, because the lookup below captures nothing and hands out a pointer to it.
    static const EmbeddedFile index{"/index.html", "<p>"};
    PageHostSettings s;
    s.findFile = [](std::string_view p) { return p == "/index.html" ? &index : nullptr; };
    // Never started: the resource handler is called directly and needs only findFile, so the other
    // settings stay empty.
    PageHost host(view, std::move(s));
    WebResponse r = host.onResourceRequested("emberfield://app/index.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Security-Policy"), std::string(page::kDefaultCsp));
}

TEST_F(PageHostTest, ACallFromThePackagedTopDocumentReachesTheAppAndIsAnswered) {
    message("emberfield://app/index.html", true, call(7, "app", "Echo", Json::array({"hi"})));
    EXPECT_EQ(echoed, std::vector<std::string>{"hi"});
    ASSERT_EQ(view.posted.size(), 1u);
    Reply r = decode(view.posted[0]);
    EXPECT_EQ(r.kind, "emberfield-bridge-reply");
    // The page matches answers to its calls by this id, so it must come back unchanged.
    EXPECT_EQ(r.detail["id"], 7);
    EXPECT_EQ(r.detail["ok"], true);
    // The value is JSON text inside the reply, which is why the echoed string still has its quotes
    // here.
    EXPECT_EQ(r.detail["value"], "\"echo:hi\"");

    // A rejection carries the bridge's text.
    message("emberfield://app/index.html", true, call(8, "app", "Echo", Json::array({1})));
    // The call above passed the number 1 where Echo takes a string. It still gets an answer, so
    // the page is not left waiting.
    ASSERT_EQ(view.posted.size(), 2u);
    r = decode(view.posted[1]);
    EXPECT_EQ(r.detail["id"], 8);
    EXPECT_EQ(r.detail["ok"], false);
    // Only the presence of a text is checked, since its wording belongs to the bridge and not to
    // the host.
    EXPECT_FALSE(r.detail["value"].get<std::string>().empty());
}

// Three things must hold together: the source is the packaged origin, the message comes from the
// top document, and the view still shows the packaged page. Each case breaks at least one of them.
TEST_F(PageHostTest, MessagesFromAnywhereButThePackagedTopDocumentAreRefused) {
    struct Case {
        const char* what;
        const char* source;
        bool top;
        const char* showing;
    };
    const Case cases[] = {
        {"another origin", "https://evil.example/", true, "emberfield://app/index.html"},
        {"a look-alike origin", "emberfield://app.evil/index.html", true, "emberfield://app/index.html"},
        {"a port on the scheme", "emberfield://app:1/index.html", true, "emberfield://app/index.html"},
        {"a frame of the page's own origin", "emberfield://app/index.html", false, "emberfield://app/index.html"},
        {"a frame of another origin", "https://ads.example/frame", false, "emberfield://app/index.html"},
        {"a document the view navigated away from", "emberfield://app/index.html", true, "https://evil.example/"},
        {"a view showing nothing", "emberfield://app/index.html", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The source of a message names the document that sent it, while this is what the view
        // shows when the message arrives. The two differ when a navigation came in between.
        view.current = c.showing;
        // Both kinds are tried because they end in different places: an app call would show in
        // echoed, a shell call in opened.
        for (const char* kind : {"app", "shell"}) {
            message(c.source, c.top, kind == std::string("app") ? call(1, kind, "Echo", Json::array({"x"}))
                                                                  : call(1, kind, "openURL", Json::array({"https://a.example/"})));
        }
        EXPECT_TRUE(echoed.empty());
        EXPECT_TRUE(opened.empty());
        // Refused means silence. Even a rejection would be an answer to a document that must not
        // talk to the shell. The lists are never cleared, so one accepted message also fails the
        // cases after it.
        EXPECT_TRUE(view.posted.empty());
    }
}

TEST_F(PageHostTest, MalformedCallsAreDroppedAndUnknownOnesRejected) {
    // A usable message is a JSON string whose text is an object with an integer id, a kind and a
    // name. Each entry misses one of these, and the last is not JSON at all.
    const std::string malformed[] = {
        "{\"id\":1,\"kind\":\"app\",\"name\":\"Echo\",\"args\":[\"x\"]}",  // an object, not the page's string
        "\"not json\"",
        json::dump(Json("{\"kind\":\"app\",\"name\":\"Echo\"}")),                 // no id
        json::dump(Json("{\"id\":\"1\",\"kind\":\"app\",\"name\":\"Echo\"}")),    // id not an integer
        json::dump(Json("{\"id\":1.5,\"kind\":\"app\",\"name\":\"Echo\"}")),
        json::dump(Json("{\"id\":1,\"kind\":\"app\"}")),                          // no name
        json::dump(Json("[1,\"app\",\"Echo\"]")),
        "",
    };
    for (const auto& m : malformed) message("emberfield://app/", true, m);
    EXPECT_TRUE(echoed.empty());
    // Nothing is posted even for the entry that has an id but no name: a malformed message is
    // dropped as a whole, not rejected.
    EXPECT_TRUE(view.posted.empty());

    // These two are well formed, so their ids can be answered, and the page learns which kind or
    // name was wrong.
    message("emberfield://app/", true, call(3, "native", "Echo"));
    message("emberfield://app/", true, call(4, "shell", "eval"));
    ASSERT_EQ(view.posted.size(), 2u);
    EXPECT_EQ(decode(view.posted[0]).detail["value"], "unknown bridge call kind \"native\"");
    EXPECT_EQ(decode(view.posted[1]).detail["value"], "no shell call named \"eval\"");
}

TEST_F(PageHostTest, OpenUrlOpensOnlyWebAddressesInTheBrowser) {
    struct Case {
        Json url;
        bool opens;
    };
    // Upper case in scheme and host is accepted. An address with no host, with a backslash or with
    // a space is refused although it starts with https, and so is a value that is not a string.
    const Case cases[] = {
        {"https://news.example/item?id=1", true},
        {"HTTP://Example.com", true},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"emberfield://app/index.html", false},
        {"https://", false},
        {"https://a.example/\\..\\x", false},
        {"https://a.example/ x", false},
        {42, false},
    };
    long long id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.url));
        // Cleared so that each case sees only its own address. view.posted keeps growing instead,
        // which is why its size must equal the running id.
        opened.clear();
        message("emberfield://app/", true, call(++id, "shell", "openURL", Json::array({c.url})));
        ASSERT_EQ(view.posted.size(), static_cast<size_t>(id));
        Reply r = decode(view.posted.back());
        EXPECT_EQ(r.detail["ok"], c.opens);
        if (c.opens) {
            EXPECT_EQ(opened, std::vector<std::string>{c.url.get<std::string>()});
        } else {
            EXPECT_TRUE(opened.empty());
            EXPECT_NE(r.detail["value"].get<std::string>().find("only http and https addresses"), std::string::npos);
        }
    }
    // The system's refusal reaches the page.
    openResult = fail(Error("no program is associated"));
    message("emberfield://app/", true, call(++id, "shell", "openURL", Json::array({"https://a.example/"})));
    Reply r = decode(view.posted.back());
    EXPECT_EQ(r.detail["ok"], false);
    EXPECT_EQ(r.detail["value"], "could not open https://a.example/: no program is associated");
}

TEST_F(PageHostTest, WindowCallsCheckTheirArgumentsAndQuitAnswersFirst) {
    message("emberfield://app/", true, call(1, "shell", "windowGetPosition"));
    // Page numbers may carry a fraction while the window takes whole pixels: 100.4 arrives as 100.
    message("emberfield://app/", true, call(2, "shell", "windowSetPosition", Json::array({100.4, -20})));
    message("emberfield://app/", true, call(3, "shell", "windowSetPosition", Json::array({100})));
    message("emberfield://app/", true, call(4, "shell", "windowSetPosition", Json::array({"1", 2})));
    // 1e300 is a number but fits no int, so it must be refused before the conversion, whose result
    // would be undefined.
    message("emberfield://app/", true, call(5, "shell", "windowSetPosition", Json::array({1e300, 2})));
    ASSERT_EQ(view.posted.size(), 5u);
    // The position is sent as JSON text, like the value of an app call.
    EXPECT_EQ(decode(view.posted[0]).detail["value"], "{\"x\":40,\"y\":-12}");
    // Exactly one move: the three bad calls must not reach the window, not even with the one
    // argument that was good.
    EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{100, -20}}));
    // Indexes 2 to 4 are the answers to calls 3 to 5: one argument missing, one given as text, one
    // out of range.
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(decode(view.posted[i]).detail["value"], "windowSetPosition expects two numbers");

    EXPECT_EQ(quits, 0);
    message("emberfield://app/", true, call(6, "shell", "quit"));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(decode(view.posted.back()).detail["ok"], true);
}

TEST_F(PageHostTest, TheViewStaysOnThePackagedOriginAndOpensNoWindow) {
    struct Case {
        const char* uri;
        bool top;
        bool allowed;
    };
    // The origin decides, for frames as for the top document: a packaged page may load in a frame,
    // while a foreign address is refused in both places. about:blank and data: addresses have no
    // packaged origin, so they are refused too.
    const Case cases[] = {
        {"emberfield://app/index.html", true, true},
        {"emberfield://app/index.html#news", true, true},
        {"emberfield://app/frame.html", false, true},
        {"https://evil.example/", true, false},
        {"https://evil.example/", false, false},
        {"about:blank", false, false},
        {"emberfield://app.evil/", true, false},
        {"file:///C:/", true, false},
        {"data:text/html,<p>", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The handler's result is the decision: true lets the navigation go on, false cancels it.
        EXPECT_EQ(view.events.navigationStarting(c.uri, c.top), c.allowed);
    }
    // A new window never opens one, and the browser is not asked either.
    view.events.newWindowRequested("https://news.example/");
    EXPECT_TRUE(opened.empty());
    // The one navigation is the start page opened in SetUp, so the refused address was not loaded
    // in the existing view either.
    EXPECT_TRUE(view.navigations.size() == 1);
}

TEST_F(PageHostTest, EventsReachThePageAsWebMessages) {
    // The angle brackets check that text which looks like markup comes through all the encoding
    // unchanged.
    host->emitEvent("download-progress", Json::parse(R"({"done":5,"total":10,"name":"a<b>"})"));
    ASSERT_EQ(view.posted.size(), 1u);
    Reply r = decode(view.posted[0]);
    EXPECT_EQ(r.kind, "emberfield-bridge-event");
    EXPECT_EQ(r.detail["name"], "download-progress");
    // The payload is JSON text within detail, which is itself JSON text within the message, so it
    // takes a third parse to reach the values.
    auto payload = json::parseWhole(r.detail["payload"].get<std::string>());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["name"], "a<b>");
    EXPECT_EQ((*payload)["total"], 10);
}

}  // namespace
}  // namespace ef::winshell
