// A temporary folder removed with its content at the end of a test, and a scoped environment variable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "core/fspath.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace ef::test {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp: a random name, created only when it is still free.
        std::random_device rd;
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            auto p = std::filesystem::temp_directory_path() / ("ef-test-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) path_ = fs::u8string(p);
        }
        if (path_.empty()) throw std::runtime_error("could not create a temporary folder");
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "ef-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(fs::u8path(path_), std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(fs::u8path(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Paths are UTF-8 text on every system, as in the code under test.
    std::string sub(const std::string& rel) const { return fs::u8string(fs::u8path(path_) / fs::u8path(rel)); }

private:
    std::string path_;
};

// Values are UTF-8 text on every system, as paths are.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
#ifdef _WIN32
        if (const wchar_t* old = ::_wgetenv(wide(name).c_str())) old_ = win32::fromWide(old);
#else
        if (const char* old = std::getenv(name)) old_ = old;
#endif
        set(name, value);
    }
    ~ScopedEnv() { set(name_.c_str(), old_ ? old_->c_str() : nullptr); }

private:
    static void set(const char* name, const char* value) {
#ifdef _WIN32
        // _wputenv_s changes the C runtime's copies and the process environment; "" removes the variable.
        ::_wputenv_s(wide(name).c_str(), wide(value ? value : "").c_str());
#else
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
#endif
    }
#ifdef _WIN32
    static std::wstring wide(const char* s) { return win32::toWide(s).value_or(std::wstring()); }
#endif

    std::string name_;
    std::optional<std::string> old_;
};

inline void writeFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(fs::u8path(path).parent_path());
    std::ofstream(fs::u8path(path), std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ef::test
