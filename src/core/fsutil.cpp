// The file helpers both systems share, on the file layer.
#include "core/fsutil.h"

#include <atomic>
#include <random>

#include "core/file.h"
#include "core/paths.h"

namespace ef::fs {

namespace {

// A name for the temporary file that is unlikely to be taken; creation as a new file settles the rest.
std::string tempSuffix() {
    static std::atomic<unsigned long long> counter {0};
    static const unsigned long long seed = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    }();
    unsigned long long v = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out += kAlphabet[v % 62];
        v /= 62;
    }
    return out;
}

// An error about the temporary file, told with the name the caller knows.
Error asTarget(const Error& e, std::string_view op, const std::string& path) {
    return e.sysErrno ? systemError(op, path, e.sysErrno) : e;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    auto f = File::open(path, OpenMode::Read);
    if (!f) return fail(f.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    std::string dir = winpath::parent(path);
    std::string tmp;
    Result<File> f = fail(Error());
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = winpath::join({dir, "." + winpath::base(path) + ".tmp-" + tempSuffix()});
        // Errors name the target: the temporary name means nothing to the reader.
        f = File::open(tmp, OpenMode::CreateNew, 0600, path);
        if (f || !f.error().is(ErrorKind::Exists)) break;
    }
    if (!f) return fail(f.error());
    auto bail = [&](Error e) {
        f->close();
        (void)remove(tmp);
        return fail(std::move(e));
    };
    if (auto r = f->write(data); !r) return bail(r.error());
    // The mode is set on the open file: the umask has no say, and the replace is atomic with it.
    if (auto r = f->setPermissions(mode); !r) return bail(r.error());
    // On the disk before the rename, or a crash could leave an empty file under the old name.
    if (auto r = f->flush(); !r) return bail(r.error());
    if (auto r = f->close(); !r) {
        (void)remove(tmp);
        return fail(r.error());
    }
    if (auto r = rename(tmp, path); !r) {
        (void)remove(tmp);
        return fail(asTarget(r.error(), "rename", path));
    }
    return {};
}

}  // namespace ef::fs
