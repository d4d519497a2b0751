// Shared fixtures of the game-file tests: an event recorder standing in for the shell, and ZIP builders.
#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "app/app.h"
#include "core/shell_context.h"

namespace ef::test {

// Waits until every exit watcher of `app` has returned: a game that was started must have ended, and its
// watcher be done with the App, before the App goes. False when that took longer than `limit`.
inline bool waitForExitWatchers(App& app, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (app.gameWatchers.load() > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingShell : public ShellContext {
public:
    void emitEvent(std::string_view name, const Json& payload) override {
        std::function<void(const RecordedEvent&)> hook;
        {
            std::lock_guard lk(mu_);
            events_.push_back({std::string(name), payload});
            hook = onEvent;
        }
        if (hook) hook({std::string(name), payload});
        cv_.notify_all();
    }
    void showWindow() override {}
    void quit() override {}
    Result<std::string> pickDirectory(const std::string& start) override {
        std::lock_guard lk(mu_);
        pickedFrom.push_back(start);
        return pickAnswer;
    }

    std::vector<RecordedEvent> events(std::string_view name = "") {
        std::lock_guard lk(mu_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }
    // Waits until `n` events of that name have arrived.
    bool waitFor(std::string_view name, size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] {
            size_t c = 0;
            for (const auto& e : events_) c += e.name == name;
            return c >= n;
        });
    }

    std::function<void(const RecordedEvent&)> onEvent;  // set before the work starts
    std::string pickAnswer;
    std::vector<std::string> pickedFrom;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

struct ZipItem {
    std::string name;
    std::string data;
    bool dir = false;
    bool store = false;  // stored instead of deflated
    int32_t method = -1;  // another libzip method (ZIP_CM_BZIP2, ...) when set; overrides `store`
};

// Writes a real ZIP archive with libzip.
inline void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& it : items) {
        if (it.dir) {
            if (zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_dir_add");
            continue;
        }
        char* copy = static_cast<char*>(malloc(it.data.size() + 1));
        memcpy(copy, it.data.data(), it.data.size());
        zip_source_t* src = zip_source_buffer(za, copy, it.data.size(), 1);
        zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
        zip_int32_t method = it.method >= 0 ? it.method : it.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) != 0)
            throw std::runtime_error(std::string("zip_set_file_compression: ") + zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace ef::test
