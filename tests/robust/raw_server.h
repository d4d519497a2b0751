// A tiny plain-HTTP server on a raw socket, for faults that a well-behaved HTTP library will not produce:
// answers that announce one length and send another, connections that stall before any header.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ef::test {

#ifdef _WIN32
using RawSocket = SOCKET;
#else
using RawSocket = int;
#endif

class RawServer {
public:
    // Runs `serve` on each accepted connection (with the request head read up to the blank line); the
    // connection is closed when it returns.
    using Handler =
        std::function<void(RawSocket fd, const std::string& requestHead, const std::atomic<bool>& stopping)>;

    explicit RawServer(Handler h) : handler_(std::move(h)) {
#ifdef _WIN32
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        stopping_ = true;
#ifdef _WIN32
        ::closesocket(listenFd_);  // ends the accept
#else
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
#endif
        thread_.join();
        for (auto& t : workers_) t.join();
#ifdef _WIN32
        ::WSACleanup();
#endif
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return connections_; }

    static void sendAll(RawSocket fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
#ifdef _WIN32
            int n = ::send(fd, s.data() + off, static_cast<int>(s.size() - off), 0);
#else
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
#endif
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

private:
    void loop() {
        for (;;) {
#ifdef _WIN32
            RawSocket fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd == INVALID_SOCKET) return;
#else
            RawSocket fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
#endif
            ++connections_;
            workers_.emplace_back([this, fd] {
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
                handler_(fd, head, stopping_);
#ifdef _WIN32
                ::shutdown(fd, SD_BOTH);
                ::closesocket(fd);
#else
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
#endif
            });
        }
    }

    Handler handler_;
    RawSocket listenFd_{};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace ef::test
