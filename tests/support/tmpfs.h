// A small tmpfs mounted over a folder for the life of the object (root, or a process in a user and mount
// namespace of its own): a file system that fills up or turns read-only when a test needs it to.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace ef::test {

class Tmpfs {
public:
    // `size` as mount(8) takes it ("2m", "1m").
    Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
        std::filesystem::create_directories(dir);
        const std::string opts = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
        else reason_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + ")";
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    // Why it is not mounted; empty when it is.
    const std::string& reason() const { return reason_; }
    // Nothing can be created, changed or removed in it from now on, whatever the permissions say.
    bool makeReadOnly() { return mounted_ && ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace ef::test
