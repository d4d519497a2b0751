// ZIP extraction of arbitrary bytes: whatever the archive holds, nothing is written outside the
// destination folder. The destination lies two levels below a private sandbox; after each run the
// sandbox must hold nothing but the destination's own parents and what lies below the destination.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "core/file.h"
#include "core/fspath.h"
#include "fuzz_target.h"
#include "gamefiles/zip_extract.h"

namespace ef::fuzz::zip_extract {

namespace {

namespace stdfs = std::filesystem;

// Paths with '/' between their parts on every system, so that they compare as text.
struct Sandbox {
    std::string root, dest, archive;
    Sandbox() {
        std::error_code ec;
        std::string base = ef::fs::u8generic(stdfs::temp_directory_path(ec));
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (base.empty()) base = ".";
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            root = base + "/ef-fuzz-zip-" + std::to_string(rd());
            if (stdfs::create_directory(ef::fs::u8path(root), ec)) break;
        }
        dest = root + "/box/inner/dest";
        archive = root + ".zip";
    }
    ~Sandbox() {
        (void)ef::fs::removeTree(root);
        (void)ef::fs::remove(archive);
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

// Every path below `dir` must be one of the destination's parents or lie below the destination. Links are
// not followed.
void checkTree(const std::string& dir, const Sandbox& s) {
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(ef::fs::u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string p = ef::fs::u8generic(it->path());
        bool allowed = p == s.root + "/box" || p == s.root + "/box/inner" || p == s.dest ||
                       p.rfind(s.dest + "/", 0) == 0;
        expect(allowed, "extraction wrote outside the destination: " + p);
    }
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    Sandbox& s = sandbox();
    {
        auto f = ef::fs::File::open(s.archive, ef::fs::OpenMode::WriteTruncate);
        if (!f || !f->write(reinterpret_cast<const char*>(data), size)) return 0;
    }
    (void)extractZip(Context::background(), nullptr, s.archive, s.dest);
    checkTree(s.root, s);
    (void)ef::fs::removeTree(s.root + "/box");
    return 0;
}

}  // namespace ef::fuzz::zip_extract
