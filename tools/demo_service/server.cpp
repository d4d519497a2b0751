/*
 * Serves a folder of files and a small login and registration API over HTTPS until SIGINT or
 * SIGTERM arrives. serve() loads the accounts and the certificate, lets DemoServer install its
 * handlers, binds the port and then blocks in the listener while a second thread waits for the
 * signals. API requests pass the origin check before their JSON body is read and the account store
 * is asked. File requests have their path checked, are resolved to a real path inside the site and
 * then answered whole or in part, as parseRange decides. The caller must have blocked both signals
 * before calling serve().
 */
#include "demo_service/server.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include "core/file.h"
#include "core/fspath.h"
#include "core/json_rules.h"
#include "demo_service/accounts.h"

namespace ef::demo {

namespace {

constexpr const char* kDemoHeader = "X-Emberfield-Demo";
constexpr const char* kDemoLabel = "demo and test fixture - not the real service";

// The cast matters: tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool digitsOnly(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Takes digits only, no sign or spaces. At most 18 digits are accepted because the largest such
// value, 10^18 - 1, fits in int64_t, so the loop cannot overflow.
std::optional<int64_t> toInt(std::string_view s) {
    if (!digitsOnly(s) || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

std::string contentType(const std::string& path) {
    std::string l = lower(path);
    // The length is compared first; otherwise the subtraction would wrap for a path shorter than
    // the ending.
    auto ends = [&](const char* e) { return l.size() >= std::strlen(e) && l.compare(l.size() - std::strlen(e), std::string::npos, e) == 0; };
    if (ends(".json")) return "application/json";
    if (ends(".minisig") || ends(".txt") || ends(".wtf")) return "text/plain; charset=utf-8";
    if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".png")) return "image/png";
    if (ends(".zip")) return "application/zip";
    if (ends(".css")) return "text/css";
    return "application/octet-stream";
}

// Used for user input and error texts put into the HTML answers. Each input character is looked at
// once, so the "&" of an entity just written is not escaped again.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool isDevOrigin(const std::string& origin) {
    for (const char* scheme : {"http://", "https://"}) {
        for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
            std::string base = std::string(scheme) + host;
            if (origin == base) return true;
            if (origin.size() > base.size() + 1 && origin.compare(0, base.size(), base) == 0 && origin[base.size()] == ':' &&
                digitsOnly(std::string_view(origin).substr(base.size() + 1)))
                return true;
        }
    }
    return false;
}

// file() both sends this text as Last-Modified and compares If-Range with it, so the format must
// stay the same for the two. gmtime_r writes into the local tm, as handlers run on several
// threads.
std::string httpDate(time_t t) {
    char buf[64];
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A file shared by the content provider of one response.
struct OpenFile {
    // Held through a shared_ptr in the provider's lambda, so the descriptor stays open after
    // file() has returned and closes with the last copy of the provider.
    fs::File file;
};

// The path with every link resolved, or "" when nothing is there.
std::string resolved(const std::string& path) {
    // The error_code form reports a missing file through ec instead of throwing.
    std::error_code ec;
    auto r = std::filesystem::canonical(fs::u8path(path), ec);
    return ec ? std::string() : fs::u8string(r);
}

// Connects the HTTP server with the options and the account store. It keeps references to all
// three and the handlers capture this, so the object and what it refers to must outlive the
// listening; serve() holds them on its stack for that time.
class DemoServer {
public:
    DemoServer(const ServeOptions& o, httplib::Server& s, AccountStore& a) : opts_(o), svr_(s), accounts_(a) {
        // Resolved once at the start. If the folder does not exist then, or its real path changes
        // later, file requests get 404 until a restart.
        siteReal_ = resolved(o.site);
    }

    void install() {
        // Limits request bodies to 64 KiB, ample for the small JSON forms of the API.
        svr_.set_payload_max_length(64 * 1024);
        svr_.set_default_headers({{kDemoHeader, kDemoLabel}});
        svr_.Options(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) { preflight(req, res); });
        svr_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
        svr_.Post("/api/register", [this](const httplib::Request& req, httplib::Response& res) { registerUser(req, res); });
        // Takes every GET path, including those below /api/, which are then looked up as files in
        // the site.
        svr_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { file(req, res); });
        if (!opts_.quiet) {
            svr_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
                std::string range = req.get_header_value("Range");
                std::printf("%s %s -> %d%s%s\n", req.method.c_str(), req.path.c_str(), res.status,
                            range.empty() ? "" : "  Range: ", range.c_str());
                // Flushed per line so that the log shows at once when stdout is a pipe or a file.
                std::fflush(stdout);
            });
        }
    }

private:
    // Returns false when the origin is refused, and the caller then answers 403 without doing the
    // work. An allowed origin is echoed back rather than "*".
    bool cors(const httplib::Request& req, httplib::Response& res) {
        std::string origin = req.get_header_value("Origin");
        // Set before any return, so that a cache never gives one origin the answer made for
        // another, not even the answers without an allow header.
        res.set_header("Vary", "Origin");
        if (origin.empty()) return true;  // not a cross-origin request
        if (!originAllowed(origin, opts_.allowOrigins)) {
            std::printf("refused cross-origin request from %s (allow it with --allow-origin)\n", origin.c_str());
            std::fflush(stdout);
            return false;
        }
        res.set_header("Access-Control-Allow-Origin", origin);
        return true;
    }

    // Browsers ask this before a cross-origin POST with a JSON body, which is why Content-Type has
    // to be allowed. They may remember the answer for 600 seconds.
    void preflight(const httplib::Request& req, httplib::Response& res) {
        if (!cors(req, res)) {
            res.status = 403;
            return;
        }
        res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
        res.status = 204;
    }

    // Only a JSON object counts; an array, a bare number or broken JSON gives nullopt, which the
    // callers turn into 400.
    static std::optional<Json> body(const httplib::Request& req) {
        auto j = json::parseWhole(req.body);
        if (!j || !j->is_object()) return std::nullopt;
        return *j;
    }

    // A missing field and one of another type both come out as "", so {"password": 123} is treated
    // like no password.
    static std::string text(const Json& j, const char* key) {
        const Json* v = json::field(j, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    // Leaves the status unset on success, which the library sends as 200. An empty name or
    // password gets the same 401 and text as a wrong one, without asking the store.
    void login(const httplib::Request& req, httplib::Response& res) {
        if (!cors(req, res)) {
            res.status = 403;
            return;
        }
        auto j = body(req);
        Json answer = Json::object();
        if (!j) {
            res.status = 400;
            answer["ok"] = false;
            answer["error"] = "The request was not understood.";
        } else {
            std::string user = trim(text(*j, "username"));
            // Not trimmed, unlike the name: spaces belong to the password, and registerUser passes
            // it on in the same way, so the two agree.
            std::string pw = text(*j, "password");
            if (!user.empty() && !pw.empty() && accounts_.login(user, pw)) {
                answer["ok"] = true;
                answer["username"] = user;
            } else {
                res.status = 401;
                answer["ok"] = false;
                answer["error"] = "Invalid username or password.";
            }
        }
        res.set_content(answer.dump(), "application/json");
    }

    // Answers with an HTML fragment where login answers with JSON. The store decides what is
    // acceptable, and its error message is shown to the user.
    void registerUser(const httplib::Request& req, httplib::Response& res) {
        if (!cors(req, res)) {
            res.status = 403;
            return;
        }
        auto j = body(req);
        std::string html;
        if (!j) {
            res.status = 400;
            html = "<div class=\"error\">The request was not understood.</div>";
        } else {
            std::string user = trim(text(*j, "username"));
            std::string email = trim(text(*j, "email"));
            auto r = accounts_.registerAccount(user, email, text(*j, "password"));
            if (r) {
                html = "<div class=\"success\">Account <strong>" + htmlEscape(user) +
                       "</strong> created. You can sign in now.</div>";
            } else {
                // The status depends on the wording of the store's message: one containing
                // "already" becomes 409. Changing that text in the store changes the status here.
                res.status = r.error().message().find("already") != std::string::npos ? 409 : 400;
                html = "<div class=\"error\">" + htmlEscape(r.error().message()) + "</div>";
            }
        }
        res.set_content(html, "text/html; charset=utf-8");
    }

    void notFound(httplib::Response& res) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
    }

    // Answers a GET in stages: check the path text, resolve it, open the file, describe it in
    // headers, settle the range, then stream. Whatever fails before the headers ends in the same
    // 404, so the answer does not tell why.
    void file(const httplib::Request& req, httplib::Response& res) {
        // This handler answers Range requests itself; the library's own handling must not apply on top.
        const_cast<httplib::Request&>(req).ranges.clear();
        const std::string& path = req.path;
        if (path == "/") {
            res.set_content(
                "<!doctype html><title>Emberfield demo service</title><h1>Emberfield demo service</h1>"
                "<p>A local demo and test fixture for the Emberfield launcher: it serves the published demo content "
                "(<a href=\"/manifest.json\">manifest.json</a>, <a href=\"/news.json\">news.json</a>, "
                "<a href=\"/launcher-info.json\">launcher-info.json</a>) and stands in for the registration API. "
                "It is not the real service.</p>\n",
                "text/html; charset=utf-8");
            return;
        }
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
            return notFound(res);
        // Walks the segments, i on the slash before each and j on the next. "/a/b.zip" gives "a",
        // then "b.zip". In "/a//b" the middle segment is empty with a slash after it, so it is
        // refused; an empty last one, as in "/a/", passes and is left to the regular-file check.
        for (size_t i = 0; i < path.size();) {
            size_t j = path.find('/', i + 1);
            std::string seg = path.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
            if (seg == ".." || seg == "." || (seg.empty() && j != std::string::npos)) return notFound(res);
            if (j == std::string::npos) break;
            i = j;
        }
        std::string full = opts_.site + path;
        // An unresolved site must stop here: with an empty siteReal_ the prefix test below would
        // match every absolute path.
        std::string r = siteReal_.empty() ? std::string() : resolved(full);
        if (r.empty()) return notFound(res);
        // Compares real paths, so a link inside the site that leads outside is refused. The '/'
        // test is needed for siblings: with "/srv/site", the file "/srv/site-old/x" has the same 9
        // characters first, but '-' at index 9.
        if (r.compare(0, siteReal_.size(), siteReal_) != 0 || (r.size() > siteReal_.size() && r[siteReal_.size()] != '/'))
            return notFound(res);
        auto f = std::make_shared<OpenFile>();
        auto opened = fs::File::open(r, fs::OpenMode::Read);
        if (!opened) return notFound(res);
        f->file = std::move(*opened);
        struct stat st {};
        // Asks the open descriptor, not the path, so size and time belong to the file that is sent
        // even if the path is replaced meanwhile. Folders and devices end as 404.
        if (::fstat(f->file.native(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);
        const int64_t size = st.st_size;
        // Size and modification time identify the content: 1200 bytes changed at 1700000000.250 s
        // give "1200-1700000000250", quotes included.
        std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) +
                           std::to_string(st.st_mtim.tv_nsec / 1000000) + "\"";
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", etag);
        res.set_header("Last-Modified", httpDate(st.st_mtime));
        res.set_header("Cache-Control", "no-cache");

        ByteRange br;
        // br is filled in only for Partial and must not be read otherwise.
        RangeAnswer answer = parseRange(req.get_header_value("Range"), size, br);
        // A range applies only while the file is the one the client started with.
        if (answer != RangeAnswer::Full && req.has_header("If-Range")) {
            // Only an exact match of the ETag or the date keeps the range. This also overrides
            // Unsatisfiable: a client resuming at 1000 after the file was replaced by one of 800
            // bytes gets the new file whole, not a 416.
            std::string v = req.get_header_value("If-Range");
            if (v != etag && v != httpDate(st.st_mtime)) answer = RangeAnswer::Full;
        }
        if (answer == RangeAnswer::Unsatisfiable) {
            res.status = 416;
            // Tells the client the real size, so it can see that its offset lies at or past the
            // end.
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        int64_t start = 0, length = size;
        if (answer == RangeAnswer::Partial) {
            start = br.first;
            // Both ends are inclusive: 100 to 199 is 100 bytes.
            length = br.last - br.first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" +
                                                std::to_string(size));
        } else {
            res.status = 200;
        }
        // Only an empty file gets here with 0, since a partial range holds at least one byte.
        // There is nothing for a provider to read.
        if (length == 0) {
            res.set_content("", contentType(path));
            return;
        }
        // The library calls the provider repeatedly until length bytes are sent. Its offset counts
        // from the start of the answer, so start is added to find the place in the file. Each call
        // sends at most 64 KiB, and a short read is fine because the next call continues after it.
        res.set_content_provider(static_cast<size_t>(length), contentType(path),
                                 [f, start](size_t offset, size_t len, httplib::DataSink& sink) {
                                     char buf[65536];
                                     size_t want = std::min(len, sizeof buf);
                                     auto n = f->file.readAt(buf, want, start + static_cast<int64_t>(offset));
                                     if (!n || *n == 0) return false;  // the file shrank or failed: cut the answer short
                                     return sink.write(buf, *n);
                                 });
    }

    const ServeOptions& opts_;
    httplib::Server& svr_;
    AccountStore& accounts_;
    // Written only in the constructor, so handlers on several threads can read it without a lock.
    std::string siteReal_;
};

}  // namespace

// Sorts a Range header into three cases. What is absent, malformed or not supported gives Full, so
// the client still gets the file; a readable range with no byte in the file gives Unsatisfiable.
// out is written only for Partial, with 0 <= first <= last < size.
RangeAnswer parseRange(const std::string& header, int64_t size, ByteRange& out) {
    std::string h = trim(header);
    if (h.empty()) return RangeAnswer::Full;
    if (lower(h.substr(0, 6)) != "bytes=") return RangeAnswer::Full;
    std::string spec = trim(std::string_view(h).substr(6));
    if (spec.find(',') != std::string::npos) return RangeAnswer::Full;  // several ranges: the whole file
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeAnswer::Full;
    std::string a = trim(std::string_view(spec).substr(0, dash));
    std::string b = trim(std::string_view(spec).substr(dash + 1));
    // No first number means the last n bytes: "bytes=-500" of 2000 gives 1500 to 1999. If n
    // exceeds the size, max keeps first at 0 and the whole file is sent as a partial answer.
    if (a.empty()) {
        auto n = toInt(b);
        if (!n) return RangeAnswer::Full;
        if (*n == 0 || size == 0) return RangeAnswer::Unsatisfiable;
        out.first = std::max<int64_t>(0, size - *n);
        out.last = size - 1;
        return RangeAnswer::Partial;
    }
    auto first = toInt(a);
    if (!first) return RangeAnswer::Full;
    std::optional<int64_t> last;
    if (!b.empty()) {
        last = toInt(b);
        // An end before the start, such as "5-2", counts as malformed rather than out of range.
        if (!last || *last < *first) return RangeAnswer::Full;
    }
    // Also catches each such range on an empty file, since first is at least 0.
    if (*first >= size) return RangeAnswer::Unsatisfiable;
    out.first = *first;
    // An end past the file is cut back: "900-5000" of 1000 bytes gives 900 to 999. An open end
    // runs to the last byte.
    out.last = last ? std::min(*last, size - 1) : size - 1;
    return RangeAnswer::Partial;
}

bool originAllowed(const std::string& origin, const std::vector<std::string>& allowed) {
    // "null" is what browsers send for pages without an origin of their own; it is refused even
    // when it is in the list.
    if (origin.empty() || origin == "null") return false;
    if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
    return isDevOrigin(origin);
}

// Sets things up so that a failure is returned before the service starts listening: accounts,
// certificate, handlers, then the port. After that it blocks until a signal stops the server.
Status serve(const ServeOptions& opts) {
    AccountStore accounts(opts.accountsFile);
    if (auto r = accounts.load(); !r) return fail(errorf("cannot read the accounts: %v", r.error()));

    std::string certFile = opts.certFile, keyFile = opts.keyFile;
    // The library runs this while constructing the server; a false result shows up in is_valid()
    // below. The last check makes sure that the key belongs to the certificate.
    httplib::SSLServer svr([&](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        return SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!svr.is_valid()) return fail(errorf("cannot load the certificate %s with the key %s", certFile, keyFile));
    DemoServer demo(opts, svr, accounts);
    demo.install();

    int port = opts.port;
    if (port == 0) {
        // The system picks a free port, and the returned number is the one printed below, so a
        // caller can learn it from the output.
        port = svr.bind_to_any_port(opts.host);
        if (port <= 0) return fail(errorf("cannot listen on %s", opts.host));
    } else if (!svr.bind_to_port(opts.host, port)) {
        return fail(errorf("cannot listen on %s:%d (is another demo service running?)", opts.host, port));
    }

    // SIGINT and SIGTERM end the service; the caller has blocked them, this thread waits for them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    std::atomic<bool> done{false};
    // Ends in two ways: a signal breaks the loop and stops the server, or the listener has ended
    // by itself and done is seen within the 0.2 second timeout. A timeout returns -1, which
    // matches neither signal, so the loop goes on.
    std::thread waiter([&] {
        int sig = 0;
        while (!done.load()) {
            timespec ts{0, 200 * 1000 * 1000};
            sig = sigtimedwait(&set, nullptr, &ts);
            if (sig == SIGINT || sig == SIGTERM) break;
        }
        svr.stop();
    });
    std::printf("Emberfield DEMO service (a demo and test fixture, not the real service)\n"
                "serving %s\nlistening on https://localhost:%d/\n",
                opts.site.c_str(), port);
    std::fflush(stdout);
    bool ok = svr.listen_after_bind();
    // Must come before the join: if listening ended without a signal, the waiter would otherwise
    // loop forever and join would not return.
    done = true;
    waiter.join();
    if (!ok) return fail(Error("the server stopped with an error"));
    std::printf("demo service stopped\n");
    return {};
}

}  // namespace ef::demo
