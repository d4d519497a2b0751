// One measured step of bench/run.sh per call, so that the script times each step (and its peak memory) as a
// process of its own, the same way as the command-line tools it compares with.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zip.h>

#include "content/documents.h"
#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/paths.h"
#include "gamefiles/filecheck.h"
#include "gamefiles/sha256.h"
#include "gamefiles/zip_extract.h"
#include "gamefiles/download.h"
#include "net/http.h"

using namespace ef;

namespace {

// Fast, reproducible filler: xorshift for data that does not compress, or text-like lines that do.
void fill(std::vector<char>& buf, uint64_t& state, bool compressible) {
    if (!compressible) {
        // Works in whole 8-byte steps, so a tail shorter than 8 bytes would be left as it was;
        // both callers pass buffers of whole KiB or MiB, which divide evenly. The state must not
        // be 0, because xorshift maps 0 to 0 and the buffer would be all zeros.
        for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(buf.data() + i, &state, 8);
        }
        return;
    }
    static const char* words[] = {"vyrn ", "heron ", "fold ", "ember ", "field ", "texture ", "mesh ", "12 ", "\n", "0.5 "};
    size_t i = 0;
    while (i < buf.size()) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The 10 is the number of entries in words and has to change with the list.
        const char* w = words[state % 10];
        // Clips the last word to the room left, so the copy ends exactly at the end of the buffer.
        size_t n = std::min(std::strlen(w), buf.size() - i);
        std::memcpy(buf.data() + i, w, n);
        i += n;
    }
}

// Writes size bytes that depend only on seed and compressible, so a repeated run gives the same
// file. The digest is built from the same buffers as they are written, which saves reading the
// file back; hash may be null. Returns 0 or 1, which main can pass on as the exit code.
int writeFileOf(const std::string& path, int64_t size, uint64_t seed, bool compressible, std::string* hash) {
    (void)fs::mkdirAll(winpath::parent(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return perror(path.c_str()), 1;
    std::vector<char> buf(4 << 20);
    Sha256 h;
    // The + 1 gives a usable state even for seed 0, which would otherwise leave xorshift stuck at
    // 0.
    uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    // The state carries over from one buffer to the next, so the 4 MiB pieces differ. A size of 10
    // MiB is written as 4, 4 and 2 MiB; a size of 0 leaves an empty file.
    for (int64_t left = size; left > 0;) {
        fill(buf, state, compressible);
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        // A short write counts as a failure too, since the rest of the piece is not retried.
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return perror("write"), 1;
        h.update(buf.data(), n);
        left -= static_cast<int64_t>(n);
    }
    ::close(fd);
    if (hash) *hash = h.hexDigest();
    return 0;
}

// gen-tree DIR FILES MIB: FILES files of MIB MiB below DIR/Data, and DIR.manifest.json listing them.
int genTree(const std::string& dir, int files, int mib) {
    Manifest m;
    m.version = "bench";
    for (int i = 0; i < files; ++i) {
        std::string rel = "Data/part" + std::to_string(i) + ".bin";
        // Widened before the shift: 2048 MiB is 2^31 bytes, which a 32-bit int cannot hold.
        GameFile f{rel, static_cast<int64_t>(mib) << 20, ""};
        // Seeds start at 1 and differ per file, so no two files share a sequence by design. The
        // call also fills in f.hash, so it has to come before the entry is copied into the
        // manifest.
        if (writeFileOf(winpath::join({dir, rel}), f.size, static_cast<uint64_t>(i + 1), false, &f.hash)) return 1;
        m.clientFiles.push_back(f);
    }
    // The name is appended to dir as text, so "tree" gives "tree.manifest.json" beside the folder;
    // with a trailing slash the manifest would land inside it.
    auto r = fs::writeFileAtomic(dir + ".manifest.json", json::dump(toJson(m)));
    return r ? 0 : 1;
}

// gen-small-tree DIR FILES KIB: FILES files of KIB KiB below DIR/Data, a thousand to a folder, as clients with
// tens of thousands of files are laid out, and DIR.manifest.json listing them.
int genSmallTree(const std::string& dir, int files, int kib) {
    Manifest m;
    m.version = "bench";
    // One buffer serves all files: fill overwrites it completely on each pass, and each file goes
    // out in a single write.
    std::vector<char> buf(static_cast<size_t>(kib) << 10);
    for (int i = 0; i < files; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "Data/d%03d/f%06d.bin", i / 1000, i);
        std::string path = winpath::join({dir, rel});
        // The first file of each thousand makes the folder for the rest: i = 2000 creates
        // Data/d002 for f002000.bin to f002999.bin.
        if (i % 1000 == 0) (void)fs::mkdirAll(winpath::parent(path));
        // i + 1 keeps the state from being 0 for the first file.
        uint64_t state = static_cast<uint64_t>(i + 1) * 0x9e3779b97f4a7c15ULL;
        fill(buf, state, false);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return perror(rel), 1;
        ::close(fd);
        Sha256 h;
        h.update(buf.data(), buf.size());
        m.clientFiles.push_back(GameFile{rel, static_cast<int64_t>(buf.size()), h.hexDigest()});
    }
    auto r = fs::writeFileAtomic(dir + ".manifest.json", json::dump(toJson(m)));
    return r ? 0 : 1;
}

// gen-zip ZIP FILES MIB: half the entries deflated text-like data, half stored data that does not compress
// (as packed game assets are).
int genZip(const std::string& path, const std::string& scratch, int files, int mib) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return std::fprintf(stderr, "zip_open failed\n"), 1;
    for (int i = 0; i < files; ++i) {
        bool text = i % 2 == 0;
        std::string src = scratch + "/src" + std::to_string(i);
        // Even entries are text, odd ones incompressible.
        if (writeFileOf(src, static_cast<int64_t>(mib) << 20, static_cast<uint64_t>(i + 101), text, nullptr)) return 1;
        // libzip only notes the file here and reads it during zip_close, so the scratch file has
        // to stay in place until then. The 0 and -1 mean from the start to the end of the file.
        zip_source_t* s = zip_source_file(za, src.c_str(), 0, -1);
        std::string name = "Heronfold-Vyrn/Data/" + std::string(text ? "text" : "blob") + std::to_string(i) + ".bin";
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE);
        if (idx < 0) return std::fprintf(stderr, "zip_file_add failed\n"), 1;
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), text ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
    }
    // The compressing and writing happen here, so this is where an unreadable source or a full
    // disk shows up.
    if (zip_close(za) != 0) return std::fprintf(stderr, "zip_close failed\n"), 1;
    // Only now are the scratch files no longer needed; removing them before zip_close would make
    // it fail.
    for (int i = 0; i < files; ++i) ::unlink((scratch + "/src" + std::to_string(i)).c_str());
    return 0;
}

int check(const std::string& dir, const std::string& manifestPath) {
    Manifest m;
    {
        // The text and the parse result live only in this block, so their memory is released
        // before the files are checked.
        auto text = fs::readFile(manifestPath);
        if (!text) return std::fprintf(stderr, "%s\n", text.error().message().c_str()), 1;
        auto parsed = parseManifest(*text);
        if (!parsed) return std::fprintf(stderr, "bad manifest: %s\n", parsed.error().message().c_str()), 1;
        m = std::move(*parsed);
    }
    auto r = checkFiles(dir, &m);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    // A difference fails the step, so a time is not taken for a tree that does not match its
    // manifest.
    if (!r->empty()) return std::fprintf(stderr, "%zu files differ\n", r->size()), 1;
    return 0;
}

int extract(const std::string& archive, const std::string& dest) {
    auto r = extractZip(Context::background(), nullptr, archive, dest);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    return 0;
}

// download CAFILE (URL DEST HASH SIZE)...: the downloads at once, each on a thread of its own, as the page runs
// the transfers of an update.
int download(const std::string& caFile, const std::vector<std::string>& jobs) {
    auto ca = fs::readFile(caFile);
    if (!ca) return std::fprintf(stderr, "%s\n", ca.error().message().c_str()), 1;
    net::TransportConfig cfg;
    cfg.extraCaPem = *ca;
    // Set before the threads start, so that the transfers all run with the extra CA in place.
    net::configureTransport(cfg);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    // Each job takes four strings: with eight, i = 0 covers jobs[0] to jobs[3] and i = 4 covers
    // jobs[4] to jobs[7].
    for (size_t i = 0; i + 4 <= jobs.size(); i += 4) {
        // i is captured by value because the loop changes it while the thread runs; jobs and
        // failed are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            auto r = downloadFile(Context::background(), nullptr, jobs[i], jobs[i + 1], jobs[i + 2], std::stoll(jobs[i + 3]));
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().message().c_str());
                ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    // failed is a count, reduced to 1 so that the exit code does not depend on how many transfers
    // failed.
    return failed ? 1 : 0;
}

int hashFile(const std::string& path) {
    auto h = calculateLocalHash(path);
    if (!h) return 1;
    std::printf("%s\n", h->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "gen-tree") return genTree(a[1], std::stoi(a[2]), std::stoi(a[3]));
    if (a.size() == 4 && a[0] == "gen-small-tree") return genSmallTree(a[1], std::stoi(a[2]), std::stoi(a[3]));
    if (a.size() == 5 && a[0] == "gen-zip") return genZip(a[1], a[2], std::stoi(a[3]), std::stoi(a[4]));
    if (a.size() == 3 && a[0] == "gen-file") return writeFileOf(a[1], std::stoll(a[2]) << 20, 7, false, nullptr);
    if (a.size() == 2 && a[0] == "hash") return hashFile(a[1]);
    if (a.size() == 3 && a[0] == "check") return check(a[1], a[2]);
    if (a.size() == 3 && a[0] == "extract") return extract(a[1], a[2]);
    // The command and CAFILE make two, then come groups of four, so 6, 10 or 14 arguments fit and
    // 7 do not.
    if (a.size() >= 6 && a.size() % 4 == 2 && a[0] == "download")
        return download(a[1], std::vector<std::string>(a.begin() + 2, a.end()));
    std::fprintf(stderr,
                 "usage: ef_bench gen-tree DIR FILES MIB | gen-small-tree DIR FILES KIB | gen-zip ZIP SCRATCH FILES MIB | gen-file PATH MIB | hash FILE |\n"
                 "       check DIR MANIFEST | extract ZIP DEST |\n"
                 "       download CAFILE URL DEST HASH SIZE [URL DEST HASH SIZE]...\n");
    // 2 marks a wrong call, apart from the 1 of a step that failed.
    return 2;
}
