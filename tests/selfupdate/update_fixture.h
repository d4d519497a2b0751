// Shared pieces of the self-update tests that use the real transfer and signature check: a Minisign key
// made with the minisign tool, a local HTTPS server that publishes a launcher build, and small helpers.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamefiles/sha256.h"
#include "support/https_server.h"  // before host_shell.h: the socket header must precede windows.h
#include "support/host_shell.h"
#include "support/temp_dir.h"

namespace ef::test {

// A Minisign key pair without a password, made by the build machine's minisign tool; sign() writes
// <file>.minisig.
class MinisignKey {
public:
    MinisignKey() {
        run("minisign -G -W -p " + host("key.pub") + " -s " + host("key.sec"));
        std::istringstream in(readFile(dir_.sub("key.pub")));
        std::string comment;
        std::getline(in, comment);
        std::getline(in, publicKey_);
    }
    const std::string& publicKey() const { return publicKey_; }
    // The signature file's text for `data`.
    std::string sign(const std::string& data) {
        std::string file = dir_.sub("payload-" + std::to_string(++n_));
        writeFile(file, data);
        run("minisign -S -m " + hostPath(file) + " -s " + host("key.sec"));
        return readFile(file + ".minisig");
    }

private:
    static void run(const std::string& cmd) {
        if (hostShell(cmd) != 0) throw std::runtime_error("failed: " + cmd);
    }
    std::string host(const char* name) const { return hostPath(dir_.sub(name)); }
    TempDir dir_;
    std::string publicKey_;
    int n_ = 0;
};

// The server side of an update: the build at kBuildPath and its signature at kBuildPath + ".minisig",
// with a record of the requests.
class UpdateServer {
public:
    static constexpr const char* kBuildPath = "/launcher/Emberfield-linux-amd64";

    void publish(std::string build, std::string signature) {
        std::lock_guard lk(mu_);
        build_ = std::move(build);
        signature_ = std::move(signature);
    }
    // Called on each request for the build before it is answered; may answer itself (returns true).
    std::function<bool(const httplib::Request&, httplib::Response&)> intercept;

    void start() {
        srv.server().Get(kBuildPath, [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (intercept && intercept(req, res)) return;
            std::lock_guard lk(mu_);
            res.set_content(build_, "application/octet-stream");
        });
        srv.server().Get(std::string(kBuildPath) + ".minisig", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard lk(mu_);
            if (signature_.empty()) {
                res.status = 404;
                return;
            }
            res.set_content(signature_, "text/plain");
        });
        srv.start();
    }
    std::string buildUrl() { return srv.url(kBuildPath); }
    // "GET <path> [range]" for each request so far.
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

    HttpsServer srv;

private:
    void record(const httplib::Request& req) {
        std::lock_guard lk(mu_);
        std::string line = req.method + " " + req.path;
        if (req.has_header("Range")) line += " " + req.get_header_value("Range");
        requests_.push_back(line);
    }
    std::mutex mu_;
    std::string build_, signature_;
    std::vector<std::string> requests_;
};

inline std::vector<std::string> logMessagesOf(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
}

}  // namespace ef::test
