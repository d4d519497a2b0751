// ZIP extraction of arbitrary bytes: whatever the archive holds, nothing is written outside the
// destination folder. The destination lies two levels below a private sandbox; after each run the
// sandbox must hold nothing but the destination's own parents and what lies below the destination.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/fsutil.h"
#include "fuzz_target.h"
#include "gamefiles/zip_extract.h"

namespace ef::fuzz::zip_extract {

namespace {

struct Sandbox {
    std::string root, dest, archive;
    Sandbox() {
        const char* tmp = getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        char tmpl[512];
        snprintf(tmpl, sizeof tmpl, "%s/ef-fuzz-zip-XXXXXX", base.c_str());
        root = mkdtemp(tmpl) ? tmpl : base + "/ef-fuzz-zip-fallback";
        dest = root + "/box/inner/dest";
        archive = root + ".zip";
    }
    ~Sandbox() {
        removeTree(root);
        ::unlink(archive.c_str());
    }
    static void removeTree(const std::string& p) {
        nftw(p.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

// Every path below `dir` must be one of the destination's parents or lie below the destination.
void checkTree(const std::string& dir, const Sandbox& s) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = dir + "/" + name;
        bool allowed = p == s.root + "/box" || p == s.root + "/box/inner" || p == s.dest ||
                       p.rfind(s.dest + "/", 0) == 0;
        expect(allowed, "extraction wrote outside the destination: " + p);
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) checkTree(p, s);
    }
    closedir(d);
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    Sandbox& s = sandbox();
    FILE* f = fopen(s.archive.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    (void)extractZip(Context::background(), nullptr, s.archive, s.dest);
    checkTree(s.root, s);
    Sandbox::removeTree(s.root + "/box");
    return 0;
}

}  // namespace ef::fuzz::zip_extract
