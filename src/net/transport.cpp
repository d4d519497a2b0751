// The pinned transport: one curl multi handle driven by one transport thread owns every connection, so
// requests from any thread share the pool (and HTTP/2 connections); the caller's thread runs the
// caller's callbacks. Body bytes reach the caller through one fixed ring per transfer: curl's write
// callback copies into it, the caller reads in place, in large pieces, and the transfer pauses while the
// ring is full. A transfer with a rate limiter also pauses while its bucket is empty.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "build_settings.h"
#include "core/launcher_version.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http.h"
#include "net/pins.h"
#include "net/transport_internal.h"

namespace ef::net {

const ClientSettings httpClient{std::chrono::seconds(10)};
const ClientSettings downloadClient{std::chrono::minutes(30)};

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 10'000;      // TCP connect and TLS handshake
constexpr long kKeepAliveSec = 30;              // TCP keep-alive period
constexpr long kIdleConnSec = 90;               // idle connections are closed after this
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(30);
// Body bytes held for the caller before the transfer pauses; a body announced smaller gets a smaller ring.
constexpr size_t kRingBytes = 2 << 20;
constexpr size_t kMinRingBytes = 16 << 10;
// The caller is woken for body bytes once this many wait (or at its poll interval, or at the end), so
// that it reads large pieces rather than one per network read.
constexpr size_t kWakeBytes = 256 << 10;
// curl's receive buffer: larger network reads, fewer write callbacks (curl's own tool reads 100 KiB).
constexpr long kReceiveBufferBytes = 128 << 10;
// Idle connections the pool keeps. curl's default follows the number of transfers running at the moment a
// connection comes back, so a burst followed by a lull closed connections that the next burst needed.
constexpr long kMaxPooledConnections = 256;
constexpr auto kPollInterval = std::chrono::milliseconds(50);     // caller: how often it looks at its context
// Transport thread: longest wait while transfers run (curl does not wake for transfers queued behind a
// connection that another transfer is still setting up), and while nothing runs.
constexpr auto kTransportWait = std::chrono::milliseconds(50);
constexpr auto kTransportIdleWait = std::chrono::milliseconds(2000);

std::string userAgent() { return "Emberfield/" + std::string(ef::launcherVersion()); }

struct Transport;

// One request/response exchange on one URL (one hop of a redirect chain).
struct Transfer {
    // Set by the caller before the transfer is handed over; read-only afterwards.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string url;
    std::string method;
    std::string host;  // host name for the certificate check
    bool decoding = false;
    Transport* transport = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Transport thread only.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> rawHeaders;
    bool headersDone = false;
    bool redirect = false;
    Clock::time_point addedAt;
    std::optional<Error> pinError;
    bool staleConnection = false;  // refused a reused connection with bytes waiting on it
    std::shared_ptr<RateLimiter> limiter;  // set before hand-over; none = full speed
    bool waitsForRate = false;             // in the transport's list of transfers the bucket held back

    // Shared, under mu.
    std::mutex mu;
    std::condition_variable cv;
    bool headReady = false;
    ResponseHead head;
    std::string location;
    // The body ring: the transport thread appends at (readPos + filled), the caller reads from readPos
    // without the lock and gives the space back afterwards.
    std::unique_ptr<char[]> ring;
    size_t ringSize = 0;
    size_t readPos = 0;
    size_t filled = 0;
    bool paused = false;
    bool finished = false;
    CURLcode code = CURLE_OK;
    std::optional<Error> abortError;  // set when the transfer was stopped from outside curl

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

struct Command {
    enum Kind { Add, Abort, Unpause } kind;
    std::shared_ptr<Transfer> t;
    std::optional<Error> err;
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

struct Transport {
    TransportConfig config;
    std::set<std::string> github;
    std::vector<std::unique_ptr<X509, X509Free>> extraCas;
    curl_slist* resolveList = nullptr;

    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex mu;
    std::deque<Command> commands;
    bool stopping = false;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // transport thread only
    // Every connection socket open on this transport, so that a transfer about to reuse a connection can
    // look at its socket (curl names a transfer's socket only once the transfer is done).
    std::set<curl_socket_t> sockets;  // transport thread only
    // Transfers paused because their bucket was empty, oldest first; each is let go again in turn, so
    // that transfers sharing a bucket share its bytes (transport thread only).
    std::deque<Transfer*> heldBack;
    Transfer* releasing = nullptr;  // the held-back transfer being let go this moment

    explicit Transport(TransportConfig cfg) : config(std::move(cfg)) {
        for (auto& h : config.githubHosts) github.insert(text::toLower(h));
        // Table hosts are compared in lower case, however they were written.
        PinTable pins;
        for (auto& [host, list] : config.pins) {
            auto& into = pins[pinHostKey(host)];
            into.insert(into.end(), list.begin(), list.end());
        }
        config.pins = std::move(pins);
        loadExtraCas();
        for (const auto& r : config.resolve) resolveList = curl_slist_append(resolveList, r.c_str());
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
        thread = std::thread([this] { run(); });
    }

    ~Transport() {
        {
            std::lock_guard lk(mu);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
        active.clear();
        curl_multi_cleanup(multi);
        if (resolveList) curl_slist_free_all(resolveList);
    }

    void loadExtraCas() {
        if (config.extraCaPem.empty()) return;
        BIO* bio = BIO_new_mem_buf(config.extraCaPem.data(), static_cast<int>(config.extraCaPem.size()));
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extraCas.emplace_back(x);
        ERR_clear_error();
        BIO_free(bio);
        if (extraCas.empty()) logf("transport: the extra trust anchor holds no certificate");
    }

    void post(Command c) {
        {
            std::lock_guard lk(mu);
            commands.push_back(std::move(c));
        }
        curl_multi_wakeup(multi);
    }

    // The socket of the connection from `localPort` to `peer`:`peerPort`, or CURL_SOCKET_BAD.
    curl_socket_t socketOf(const char* peer, int peerPort, int localPort) const {
        for (curl_socket_t fd : sockets) {
            sockaddr_storage local{}, remote{};
            socklen_t ll = sizeof local, rl = sizeof remote;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) continue;
            if (portOf(local) != localPort || portOf(remote) != peerPort) continue;
            if (addressOf(remote) != (peer ? peer : "")) continue;
            return fd;
        }
        return CURL_SOCKET_BAD;
    }

    static int portOf(const sockaddr_storage& a) {
        if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
        if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
        return -1;
    }

    static std::string addressOf(const sockaddr_storage& a) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
        else if (a.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
        return buf;
    }

    void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::optional<Error> err) {
        curl_multi_remove_handle(multi, t->easy);
        active.erase(t->easy);
        if (t->waitsForRate) std::erase(heldBack, t.get());
        {
            std::lock_guard lk(t->mu);
            t->finished = true;
            t->code = code;
            if (err && !t->abortError) t->abortError = std::move(err);
        }
        t->cv.notify_all();
    }

    void run() {
        for (;;) {
            std::deque<Command> batch;
            {
                std::lock_guard lk(mu);
                if (stopping) return;
                batch.swap(commands);
            }
            for (auto& c : batch) {
                switch (c.kind) {
                case Command::Add:
                    c.t->addedAt = Clock::now();
                    if (curl_multi_add_handle(multi, c.t->easy) != CURLM_OK) {
                        {
                            std::lock_guard lk(c.t->mu);
                            c.t->finished = true;
                            c.t->code = CURLE_FAILED_INIT;
                        }
                        c.t->cv.notify_all();
                    } else {
                        active[c.t->easy] = c.t;
                    }
                    break;
                case Command::Abort:
                    if (active.count(c.t->easy)) finish(c.t, CURLE_ABORTED_BY_CALLBACK, std::move(c.err));
                    break;
                case Command::Unpause:
                    if (active.count(c.t->easy)) curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
                    break;
                }
            }

            releaseHeldBack();
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                auto it = active.find(m->easy_handle);
                if (it == active.end()) continue;
                auto t = it->second;
                finish(t, m->data.result, std::nullopt);
            }
            checkHeaderTimeouts();
            // Commands wake the wait early; curl shortens it for its own timers.
            auto wait = active.empty() ? kTransportIdleWait : kTransportWait;
            if (!heldBack.empty()) {
                auto refill = std::chrono::ceil<std::chrono::milliseconds>(heldBack.front()->limiter->waitTime());
                wait = std::min(wait, std::max(refill, std::chrono::milliseconds(1)));
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    // The receive path's hook for the speed limit: whether the transfer may take `n` more bytes now. When it
    // may not, the caller pauses the transfer and it waits here until its bucket refills.
    bool admit(Transfer* t, size_t n) {
        if (!t->limiter) return true;
        // Behind the transfers already waiting on the same bucket, or the first to read would take it all.
        bool queueAhead = t != releasing && std::any_of(heldBack.begin(), heldBack.end(), [t](Transfer* o) {
                              return o != t && o->limiter == t->limiter;
                          });
        if (!queueAhead && t->limiter->tryTake(n)) return true;
        if (!t->waitsForRate) {
            t->waitsForRate = true;
            heldBack.push_back(t);
        }
        return false;
    }

    // Lets held-back transfers go, one at a time while their bucket has bytes: the first one let go may
    // empty it again, and the rest then keep their place for the next round. A change of the limit
    // (no limit included) is seen here on the next turn of the loop.
    void releaseHeldBack() {
        while (!heldBack.empty()) {
            Transfer* t = heldBack.front();
            if (t->limiter->waitTime().count() > 0) return;
            heldBack.pop_front();
            t->waitsForRate = false;
            // curl hands the bytes it kept back to the write callback, which asks the bucket again.
            releasing = t;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            releasing = nullptr;
        }
    }

    // No response headers within 30 s of the request having been sent.
    void checkHeaderTimeouts() {
        auto now = Clock::now();
        std::vector<std::shared_ptr<Transfer>> late;
        for (auto& [easy, t] : active) {
            if (t->headersDone) continue;
            curl_off_t pre = 0;
            if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) != CURLE_OK || pre <= 0) continue;
            auto sentAt = t->addedAt + std::chrono::microseconds(pre);
            if (now - sentAt > kResponseHeaderTimeout) late.push_back(t);
        }
        for (auto& t : late)
            finish(t, CURLE_OPERATION_TIMEDOUT, Error("timeout awaiting response headers", ErrorKind::Timeout));
    }
};

// ---- curl callbacks (transport thread) ----

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->headersDone) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        t->rawHeaders.clear();
        t->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int s = 0;
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) s = s * 10 + (line[i] - '0');
            t->status = s;
        }
        return len;
    }
    if (!line.empty()) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = text::toLower(line.substr(0, colon));
            std::string value = text::trimSpace(line.substr(colon + 1));
            t->rawHeaders.emplace_back(std::move(name), std::move(value));
        }
        return len;
    }
    // End of a header block. Informational answers are followed by the real one.
    if (t->status >= 100 && t->status < 200) return len;
    t->headersDone = true;

    std::string location, encoding;
    int64_t length = -1;
    for (auto& [k, v] : t->rawHeaders) {
        if (k == "location") location = v;
        else if (k == "content-encoding") encoding = text::toLower(v);
        else if (k == "content-length") {
            char* end = nullptr;
            long long x = std::strtoll(v.c_str(), &end, 10);
            if (end && *end == '\0' && !v.empty() && x >= 0) length = x;
        }
    }
    if (isRedirectStatus(t->status) && !location.empty()) {
        t->redirect = true;
        std::lock_guard lk(t->mu);
        t->location = location;
        return len;
    }

    ResponseHead head;
    head.status = t->status;
    head.finalUrl = t->url;
    head.contentLength = length;
    bool decoded = t->decoding && !encoding.empty() && encoding != "identity";
    for (auto& h : t->rawHeaders) {
        // A decoded body no longer matches the announced encoding and length.
        if (decoded && (h.first == "content-encoding" || h.first == "content-length")) continue;
        head.headers.push_back(h);
    }
    if (decoded) head.contentLength = -1;
    {
        std::lock_guard lk(t->mu);
        t->head = std::move(head);
        t->headReady = true;
    }
    t->cv.notify_all();
    return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->redirect || len == 0) return len;  // a redirect's own body is read and dropped
    bool wake = false;
    bool pause = false;
    {
        std::lock_guard lk(t->mu);
        if (!t->ring || (t->filled == 0 && len > t->ringSize)) {
            // Made once, when the body starts; only a block larger than the whole ring replaces it.
            size_t want = t->head.contentLength > 0
                              ? std::clamp<size_t>(static_cast<size_t>(t->head.contentLength), kMinRingBytes, kRingBytes)
                              : kRingBytes;
            t->ringSize = std::max(want, len);
            t->ring = std::make_unique_for_overwrite<char[]>(t->ringSize);
            t->readPos = 0;
        }
        if (t->ringSize - t->filled < len) {
            // Full: curl hands the same bytes over again once resumed.
            t->paused = pause = wake = true;
        } else if (!t->transport->admit(t, len)) {
            // Over the speed limit: the transport resumes the transfer when the bucket has refilled.
            return CURL_WRITEFUNC_PAUSE;
        } else {
            size_t at = (t->readPos + t->filled) % t->ringSize;
            size_t first = std::min(len, t->ringSize - at);
            std::memcpy(t->ring.get() + at, data, first);
            std::memcpy(t->ring.get(), data + first, len - first);
            size_t wakeAt = std::min(kWakeBytes, t->ringSize);
            wake = t->filled < wakeAt && t->filled + len >= wakeAt;
            t->filled += len;
        }
    }
    if (wake) t->cv.notify_all();
    return pause ? CURL_WRITEFUNC_PAUSE : len;
}

int onCertVerify(X509_STORE_CTX* sctx, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    // Standard verification first, with the host name, against the system store plus extra anchors.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
    if (!t->host.empty()) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str()) != 1) {
            ERR_clear_error();
            X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), t->host.size());
        }
    }
    if (X509_verify_cert(sctx) <= 0) return 0;

    // Then the pins, on the chain that verification built (leaf to trust anchor): certificates the server
    // sent beyond it prove nothing.
    std::vector<std::string> chain;
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(sctx);
    for (int i = 0; built && i < sk_X509_num(built); ++i) {
        X509* c = sk_X509_value(built, i);
        unsigned char* der = nullptr;
        int len = i2d_X509(c, &der);
        if (len > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    }
    auto r = spkiVerify(t->host, chain, t->transport->config.pins);
    if (!r) {
        t->pinError = r.error();
        X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

CURLcode onSslCtx(CURL*, void* sslctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    // The extra anchors join the system store; they never replace it.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto& ca : t->transport->extraCas) X509_STORE_add_cert(store, ca.get());
    ERR_clear_error();
    SSL_CTX_set_cert_verify_callback(ctx, onCertVerify, t);
    // The hook's data is the transfer that opened the connection; later transfers reuse the connection
    // after it has gone, so no handshake may run again on it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return CURLE_OK;
}

// A reused HTTP/1.1 connection must be quiet before a request goes out on it: bytes waiting there are the
// tail of an earlier answer that ran past its length (or a close in progress), and the next answer would
// begin with them. Such a connection is refused here, which closes it, and the request is sent again on a
// new one. HTTP/2 frames its streams, so nothing of one answer runs into another.
int onPrereq(void* user, char* peer, char*, int peerPort, int localPort) {
    auto* t = static_cast<Transfer*>(user);
    long fresh = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &fresh) == CURLE_OK && fresh > 0) return CURL_PREREQFUNC_OK;

    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        auto* ssl = static_cast<SSL*>(tls->internals);
        const unsigned char* alpn = nullptr;
        unsigned alpnLen = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
        if (alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0) return CURL_PREREQFUNC_OK;
        if (SSL_pending(ssl) > 0) {
            t->staleConnection = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }

    curl_socket_t fd = t->transport->socketOf(peer, peerPort, localPort);
    if (fd == CURL_SOCKET_BAD) {
        // A reused connection whose socket is unknown: its state cannot be checked.
        t->staleConnection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    pollfd p{fd, POLLIN, 0};
#ifdef _WIN32
    if (::WSAPoll(&p, 1, 0) != 0) {
#else
    if (::poll(&p, 1, 0) != 0) {
#endif
        t->staleConnection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transport*>(user)->sockets.insert(fd);
    return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* user, curl_socket_t fd) {
    static_cast<Transport*>(user)->sockets.erase(fd);
#ifdef _WIN32
    return ::closesocket(fd);
#else
    return ::close(fd);
#endif
}

// ---- the process-wide transport ----

struct Global {
    std::mutex mu;
    std::shared_ptr<Transport> current;
};

Global& global() {
    // Never destroyed: transfers abandoned at exit must not meet a dead transport.
    static Global* g = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new Global;
    }();
    return *g;
}

std::shared_ptr<Transport> currentTransport() {
    Global& g = global();
    std::lock_guard lk(g.mu);
    if (!g.current) g.current = std::make_shared<Transport>(defaultTransportConfig());
    return g.current;
}

std::vector<std::string> splitList(std::string_view s, char sep) {
    std::vector<std::string> out;
    while (!s.empty()) {
        size_t i = s.find(sep);
        std::string item = text::trimSpace(s.substr(0, i));
        if (!item.empty()) out.push_back(text::toLower(item));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

ErrorKind kindOf(CURLcode c) {
    switch (c) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return ErrorKind::Tls;
    default: return ErrorKind::None;
    }
}

// The receive path: hands the caller every body byte waiting in the ring, read in place, one contiguous
// piece at a time, and gives each piece's space back once the caller is done with it. Runs on the
// caller's thread without the transfer's lock.
Status deliverBody(Transport& tr, const std::shared_ptr<Transfer>& t,
                   const std::function<Status(const char*, size_t)>& onBody) {
    // Only the bytes waiting now: the caller looks at its context again before taking more.
    size_t left;
    {
        std::lock_guard lk(t->mu);
        left = t->filled;
    }
    while (left > 0) {
        const char* piece;
        size_t n;
        {
            std::lock_guard lk(t->mu);
            piece = t->ring.get() + t->readPos;
            n = std::min(left, t->ringSize - t->readPos);
        }
        Status r = onBody ? onBody(piece, n) : Status{};
        bool resume;
        {
            std::lock_guard lk(t->mu);
            t->readPos = (t->readPos + n) % t->ringSize;
            t->filled -= n;
            resume = t->paused && t->filled <= t->ringSize / 2;
            if (resume) t->paused = false;
        }
        if (resume) tr.post({Command::Unpause, t, std::nullopt});
        if (!r) return r;
        left -= n;
    }
    return {};
}

struct HopResult {
    bool staleConnection = false;  // nothing was sent; send again on a new connection
    bool redirect = false;
    int status = 0;
    std::string location;
};

// Runs one hop on the caller's thread: hands the transfer to the transport thread, then feeds the
// callbacks from the queue until the transfer ends.
Result<HopResult> runHop(const std::shared_ptr<Transport>& tr, const Request& req, const std::string& url,
                         const std::string& method, bool freshConnection, Clock::time_point deadline,
                         const std::function<Status(const ResponseHead&)>& onHead,
                         const std::function<Status(const char*, size_t)>& onBody) {
    auto label = [&](const Error& cause) { return errorf("%s %q: %w", method, url, cause); };

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
        return fail(label(Error("time limit exceeded before the request was sent", ErrorKind::Timeout)));
    if (req.ctx.cancelled()) return fail(label(req.ctx.err()));

    auto t = std::make_shared<Transfer>();
    t->transport = tr.get();
    t->url = url;
    t->method = method;
    t->limiter = req.limiter;
    UrlParts parts;
    if (parseUrl(url, parts)) t->host = parts.hostname;

    bool hasRange = false;
    for (const auto& [k, v] : req.headers) {
        if (text::toLower(k) == "range") hasRange = true;
        t->headerList = curl_slist_append(t->headerList, (k + ": " + v).c_str());
    }
    t->decoding = !hasRange;

    CURL* e = t->easy = curl_easy_init();
    if (!e) return fail(label(Error("cannot create a transfer")));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (t->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSec);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Every new connection makes a full handshake, so the pin check runs on each.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // curl keeps the parsed system store per multi handle, so each configuration has its own; the extra
    // anchors are added to it again on each connection, which is harmless.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
#ifdef _WIN32
    // Windows keeps its trust anchors in the system's certificate store, not in a file.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (t->decoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (tr->resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, tr->resolveList);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, tr.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, tr.get());
    if (freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    tr->post({Command::Add, t, std::nullopt});

    std::optional<Error> callbackError;
    bool abortSent = false;
    bool headSeen = false;
    auto abort = [&](Error why) {
        if (abortSent) return;
        abortSent = true;
        tr->post({Command::Abort, t, std::move(why)});
    };

    std::unique_lock lk(t->mu);
    for (;;) {
        // Once the abort is sent, only the end of the transfer wakes this: a head that arrives meanwhile is
        // never read, and waking for it would spin here holding the lock that the transport needs to end it.
        t->cv.wait_for(lk, kPollInterval, [&] {
            return t->finished || (t->headReady && !headSeen && !abortSent) ||
                   (t->filled > 0 && (t->paused || t->filled >= std::min(kWakeBytes, t->ringSize)) && !abortSent);
        });
        if (!abortSent && req.ctx.cancelled()) abort(req.ctx.err());

        if (t->headReady && !headSeen && !abortSent) {
            headSeen = true;
            ResponseHead head = t->head;
            lk.unlock();
            auto r = onHead ? onHead(head) : Status{};
            lk.lock();
            if (!r) {
                callbackError = r.error();
                abort(r.error());
            }
        }
        if (t->filled > 0 && !abortSent) {
            lk.unlock();
            auto r = deliverBody(*tr, t, onBody);
            lk.lock();
            if (!r) {
                callbackError = r.error();
                abort(r.error());
            }
        }
        if (t->finished && (t->filled == 0 || abortSent)) break;
    }
    CURLcode code = t->code;
    std::optional<Error> stopped = t->abortError;
    std::string location = t->location;
    lk.unlock();

    if (callbackError) return fail(*callbackError);
    if (t->staleConnection && !freshConnection) return HopResult{.staleConnection = true};
    if (stopped) return fail(label(*stopped));
    if (t->pinError) return fail(label(*t->pinError));
    if (code != CURLE_OK) {
        std::string why = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
        return fail(label(Error(why, kindOf(code))));
    }
    if (t->redirect) return HopResult{.redirect = true, .status = t->status, .location = location};
    if (!headSeen) {
        // Headers arrived together with the end of the transfer: deliver them now.
        ResponseHead head;
        {
            std::lock_guard g(t->mu);
            if (t->headReady) head = t->head;
        }
        if (onHead) {
            if (auto r = onHead(head); !r) return fail(r.error());
        }
    }
    return HopResult{};
}

}  // namespace

std::string ResponseHead::header(std::string_view lowerName) const {
    for (const auto& [k, v] : headers)
        if (k == lowerName) return v;
    return {};
}

TransportConfig defaultTransportConfig() {
    TransportConfig c;
    c.extraCaPem = std::string(ef::build::kExtraCaPem);
    c.pins = parsePinTable(ef::build::kPins);
    c.githubHosts = splitList(ef::build::kGithubHosts, ',');
    return c;
}

void configureTransport(TransportConfig cfg) {
    auto next = std::make_shared<Transport>(std::move(cfg));
    std::shared_ptr<Transport> old;
    Global& g = global();
    {
        std::lock_guard lk(g.mu);
        old = std::move(g.current);
        g.current = std::move(next);
    }
    // `old` goes when its last running request ends, closing its connections.
}

void closeIdleConnections() {
    Global& g = global();
    std::lock_guard lk(g.mu);
    if (g.current) g.current = std::make_shared<Transport>(g.current->config);
}

bool isGithubHost(std::string_view lowerHost) {
    auto tr = currentTransport();
    return tr->github.count(std::string(lowerHost)) > 0;
}

Status spkiVerify(std::string_view dialledHost, const std::vector<std::string>& verifiedChain) {
    return spkiVerify(dialledHost, verifiedChain, currentTransport()->config.pins);
}

Status send(const ClientSettings& client, const Request& req,
            const std::function<Status(const ResponseHead&)>& onHead,
            const std::function<Status(const char* data, size_t n)>& onBody) {
    auto tr = currentTransport();
    auto deadline = Clock::now() + client.timeout;
    UrlParts first;
    std::optional<RedirectPolicy> policy;
    if (parseUrl(req.url, first)) policy = redirectPolicy(req.url);

    std::string url = req.url;
    std::string method = req.method.empty() ? "GET" : req.method;
    std::vector<std::string> via;
    for (;;) {
        auto hop = runHop(tr, req, url, method, false, deadline, onHead, onBody);
        if (hop && hop->staleConnection) hop = runHop(tr, req, url, method, true, deadline, onHead, onBody);
        if (!hop) return fail(hop.error());
        if (!hop->redirect) return {};

        auto next = resolveLocation(url, hop->location);
        if (!next) return fail(errorf("%s %q: %w", method, url, next.error()));
        via.push_back(url);
        if (policy) {
            if (auto r = (*policy)(*next, via); !r) return fail(errorf("%s %q: %w", method, *next, r.error()));
        } else if (via.size() > 10) {
            return fail(errorf("%s %q: stopped after 10 redirects", method, *next));
        }
        // As browsers do: a 303, and a 301 or 302 after anything but GET or HEAD, turns into a GET.
        url = *next;
        if (hop->status != 307 && hop->status != 308 && method != "GET" && method != "HEAD") method = "GET";
    }
}

}  // namespace ef::net
