/*
 * Computes SHA-256 digests while files are read, and uses that same read to copy them or pack them
 * into a ZIP archive. writeZip records the status of its inputs and registers a callback for each;
 * the reading, hashing and copying then happen inside zip_close, which drives zipCallback, and the
 * digests are collected from the ZipSource objects afterwards. zipFolders builds its inputs with
 * listTree, calls writeZip and hashes the finished archive. Copies are written under a temporary
 * name and renamed once complete, so a failure midway leaves the target as it was.
 */
#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <zip.h>

#include "core/file.h"
#include "core/fspath.h"

namespace ef::tools {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;

std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Owns one OpenSSL digest context, hence no copying: two objects would free the same context. The
// member initializer allocates it before the constructor body calls reset. After finish the
// context is spent, and reset must come before the next update.
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { reset(); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        return hex(md, len);
    }
};

// Gives "out/.a.zip.partial" for "out/a.zip". Staying in the target's own folder keeps the later
// rename within one file system, where no data has to be moved.
std::string tempBeside(const std::string& path) {
    return joinPath(parentOf(path), "." + fileNameOf(path) + ".partial");
}

bool alreadyCompressed(const std::string& name) {
    static const char* exts[] = {".zip", ".jpg", ".jpeg", ".png", ".gif", ".webp", ".gz", ".xz", ".bz2", ".zst",
                                 ".7z", ".rar", ".mp3", ".ogg", ".mp4", ".webm", ".woff2", ".mpq"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* e : exts) {
        size_t n = std::strlen(e);
        if (lower.size() > n && lower.compare(lower.size() - n, n, e) == 0) return true;
    }
    return false;
}

// One file fed to libzip through a callback source: hashed, and copied when asked, as libzip reads it.
struct ZipSource {
    const ZipInput* in = nullptr;
    // Taken by writeZip before the archive is opened; its size is what libzip is told and what the
    // close step compares against.
    fs::EntryStatus st;
    fs::File file;
    fs::File tee;
    std::string teeTmp;
    Sha256 sha;
    int64_t read = 0;
    bool done = false;
    FileDigest digest;
    zip_error_t err{};
    std::string failure;  // our own description of what went wrong

    ZipSource() { zip_error_init(&err); }
    ~ZipSource() {
        closeAll();
        zip_error_fini(&err);
    }
    // Closing an open tee also deletes its temporary file: it is an unfinished copy, since the
    // close step takes a finished one out of this member first.
    void closeAll() {
        (void)file.close();
        if (tee.isOpen()) {
            (void)tee.close();
            (void)fs::remove(teeTmp);
        }
    }
    // Records the error twice: in err, which libzip fetches through ZIP_SOURCE_ERROR, and in
    // failure, whose fuller text writeZip prefers. The -1 is the callback's failure result.
    zip_int64_t bad(int zipErr, std::string what) {
        failure = std::move(what);
        zip_error_set(&err, zipErr, errno);
        return -1;
    }
};

// Answers libzip's requests for one file, normally open, a series of reads, then close. ud is the
// ZipSource that writeZip keeps alive past zip_close. Seeking is not among the supported commands,
// so the data is read front to back, which the running hash depends on.
zip_int64_t zipCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ZipSource*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_STAT: {
            auto* zs = static_cast<zip_stat_t*>(data);
            zip_stat_init(zs);
            zs->size = static_cast<zip_uint64_t>(s->st.size);
            zs->mtime = static_cast<time_t>(s->st.modified);
            zs->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN: {
            // Each open starts over: leftovers are dropped, and the hash, the count and the done
            // flag are reset. Without that, a second pass over the file would add its bytes to the
            // digest of the first.
            s->closeAll();
            auto f = fs::File::open(s->in->source, fs::OpenMode::Read);
            if (!f) return s->bad(ZIP_ER_OPEN, f.error().message());
            s->file = std::move(*f);
            if (!s->in->teeTo.empty()) {
                s->teeTmp = tempBeside(s->in->teeTo);
                auto t = fs::File::open(s->teeTmp, fs::OpenMode::WriteTruncate, 0644);
                if (!t) return s->bad(ZIP_ER_OPEN, t.error().message());
                s->tee = std::move(*t);
            }
            s->sha.reset();
            s->read = 0;
            s->done = false;
            return 0;
        }
        case ZIP_SOURCE_READ: {
            auto got = s->file.read(static_cast<char*>(data), static_cast<size_t>(len));
            if (!got) return s->bad(ZIP_ER_READ, got.error().message());
            size_t n = *got;
            s->sha.update(data, n);
            if (s->tee.isOpen()) {
                if (auto w = s->tee.write(static_cast<const char*>(data), n); !w)
                    return s->bad(ZIP_ER_WRITE, w.error().message());
            }
            s->read += static_cast<int64_t>(n);
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: {
            (void)s->file.close();
            // The size promised in the stat answer must equal the bytes read. If 100 were recorded
            // and 90 arrived, the file changed in between, and neither the digest nor the copy is
            // kept.
            if (s->read != s->st.size) {
                s->closeAll();
                return s->bad(ZIP_ER_INCONS, "file " + s->in->source + " changed size while it was being published");
            }
            s->digest = {s->sha.finish(), s->read};
            if (s->tee.isOpen()) {
                fs::File tee = std::move(s->tee);
                Status closed = tee.setPermissions(s->st.mode);
                // The close runs even when setting the permissions failed, and the first of the
                // two errors is the one reported.
                if (Status c = tee.close(); closed && !c) closed = c;
                if (!closed) {
                    (void)fs::remove(s->teeTmp);
                    return s->bad(ZIP_ER_WRITE, fs::systemError("close", s->teeTmp, closed.error().sysErrno).message());
                }
                if (auto r = fs::rename(s->teeTmp, s->in->teeTo); !r) {
                    (void)fs::remove(s->teeTmp);
                    return s->bad(ZIP_ER_WRITE, fs::systemError("rename", s->in->teeTo, r.error().sysErrno).message());
                }
            }
            s->done = true;
            return 0;
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->err, data, len);
        case ZIP_SOURCE_FREE:
            // Nothing to free: the ZipSource belongs to the vector in writeZip, which still reads
            // digest and failure after libzip has let go of the source.
            return 0;
        default:
            zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

std::string sha256Hex(std::string_view data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.finish();
}

Result<FileDigest> sha256File(const std::string& path) {
    auto f = fs::File::open(path, fs::OpenMode::Read);
    if (!f) return fail(f.error());
    Sha256 sha;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    int64_t total = 0;
    for (;;) {
        auto n = f->read(buf.get(), kBlock);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        sha.update(buf.get(), *n);
        total += static_cast<int64_t>(*n);
    }
    return FileDigest{sha.finish(), total};
}

Result<FileDigest> copyFileHashed(const std::string& src, const std::string& dst) {
    auto in = fs::File::open(src, fs::OpenMode::Read);
    if (!in) return fail(in.error());
    auto st = fs::status(src);
    std::string tmp = tempBeside(dst);
    // The copy takes the source's mode, or 0644 when the status cannot be read; a failed status
    // alone does not stop the copy.
    auto out = fs::File::open(tmp, fs::OpenMode::WriteTruncate, st ? st->mode : 0644);
    if (!out) return fail(out.error());
    auto bail = [&](Error e) {
        (void)out->close();
        (void)fs::remove(tmp);
        return fail(std::move(e));
    };
    Sha256 sha;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    int64_t total = 0;
    for (;;) {
        auto n = in->read(buf.get(), kBlock);
        if (!n) return bail(n.error());
        if (*n == 0) break;
        sha.update(buf.get(), *n);
        if (auto w = out->write(buf.get(), *n); !w) return bail(w.error());
        total += static_cast<int64_t>(*n);
    }
    (void)in->close();
    // Close is checked like a write, since a delayed write error may surface only here, and the
    // rename must not put an incomplete file in place of dst.
    if (auto c = out->close(); !c) {
        (void)fs::remove(tmp);
        return fail(c.error());
    }
    if (auto r = fs::rename(tmp, dst); !r) {
        (void)fs::remove(tmp);
        return fail(fs::systemError("rename", dst, r.error().sysErrno));
    }
    return FileDigest{sha.finish(), total};
}

// Each ZipSource keeps a pointer into files, and libzip keeps a pointer to each ZipSource, so both
// must outlive zip_close. Holding the sources through unique_ptr keeps their addresses fixed
// whatever the vector does.
Result<std::vector<FileDigest>> writeZip(const std::string& archive, const std::vector<ZipInput>& files,
                                          const ZipOptions& opts) {
    std::vector<std::unique_ptr<ZipSource>> sources;
    sources.reserve(files.size());
    for (const auto& f : files) {
        auto s = std::make_unique<ZipSource>();
        s->in = &f;
        auto st = fs::status(f.source);
        if (!st) return fail(st.error());
        s->st = *st;
        sources.push_back(std::move(s));
    }
    int zerr = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        Error out = errorf("cannot create %s: %s", archive, zip_error_strerror(&e));
        zip_error_fini(&e);
        return fail(out);
    }
    // zip_discard gives up the pending changes and frees za, so za must not be used afterwards.
    // The text of zip_strerror belongs to za, which is why it arrives here already copied into a
    // string.
    auto zipFail = [&](std::string what) {
        Error out = errorf("cannot write %s: %s", archive, what);
        zip_discard(za);
        return fail(out);
    };
    for (const auto& d : opts.dirs) {
        if (zip_dir_add(za, d.c_str(), ZIP_FL_ENC_UTF_8) < 0) return zipFail(zip_strerror(za));
    }
    // Levels out of range are pulled to the nearest end: 0 becomes 1 and 12 becomes 9.
    const int level = std::clamp(opts.level, 1, 9);
    for (auto& s : sources) {
        zip_source_t* src = zip_source_function(za, zipCallback, s.get());
        if (!src) return zipFail(zip_strerror(za));
        // With ZIP_FL_OVERWRITE a repeated entry name replaces the earlier entry. The earlier
        // source is then never read, and the done check at the end turns that into an error.
        zip_int64_t idx = zip_file_add(za, s->in->name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            // The archive takes over src only when the add succeeds; after a failure it is still
            // ours to free.
            zip_source_free(src);
            return zipFail(zip_strerror(za));
        }
        if (alreadyCompressed(s->in->name)) zip_set_file_compression(za, idx, ZIP_CM_STORE, 0);
        else zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level));
        // Unix keeps the file mode in the upper 16 bits of the attributes: a regular file with
        // mode 0644 is 0100644, or 0x81A4, stored as 0x81A40000.
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>((S_IFREG | s->st.mode) << 16));
    }
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        // A callback's own message is more specific than libzip's general text, so it replaces it;
        // if several sources failed, the last one in the list is reported.
        for (auto& s : sources)
            if (!s->failure.empty()) why = s->failure;
        zip_discard(za);
        (void)fs::remove(archive);
        return fail(errorf("cannot write %s: %s", archive, why));
    }
    std::vector<FileDigest> out;
    out.reserve(sources.size());
    for (auto& s : sources) {
        if (!s->done) return fail(errorf("cannot write %s: %s was never read", archive, s->in->source));
        out.push_back(s->digest);
    }
    return out;
}

Result<std::vector<std::string>> listTree(const std::string& root, std::vector<std::string>* dirs) {
    std::error_code ec;
    const stdfs::path top = fs::u8path(root);
    if (!stdfs::is_directory(top, ec)) return fail(errorf("%s is not a folder", root));
    std::vector<std::string> files;
    stdfs::recursive_directory_iterator it(top, stdfs::directory_options::none, ec), end;
    if (ec) return fail(errorf("cannot list %s: %s", root, ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(errorf("cannot list %s: %s", root, ec.message()));
        const auto& entry = *it;
        std::string rel = fs::u8generic(stdfs::relative(entry.path(), top));
        auto st = entry.symlink_status(ec);
        // The Windows build's C++ library reports a link (a symbolic link, a junction) as what it leads
        // to; the core asks the system about the entry itself.
        if (stdfs::is_symlink(st) || fs::isLink(fs::u8string(entry.path()))) {
            return fail(errorf("%s is a symbolic link; publish real files", fs::u8string(entry.path())));
        } else if (stdfs::is_directory(st)) {
            if (dirs) dirs->push_back(rel + "/");
        } else if (stdfs::is_regular_file(st)) {
            files.push_back(rel);
        } else {
            return fail(errorf("%s is not a regular file", fs::u8string(entry.path())));
        }
    }
    // Directory iteration has no fixed order; sorting gives the same tree the same list each time.
    // It also puts a folder before its subfolders, as "a/" sorts before "a/b/".
    std::sort(files.begin(), files.end());
    if (dirs) std::sort(dirs->begin(), dirs->end());
    return files;
}

// With the prefix "maps", the file "x/a.txt" becomes the entry "maps/x/a.txt", and "maps/" and
// "maps/x/" are added as folder entries, which keeps empty folders in the archive. The digests of
// the single files are dropped; the returned one comes from reading the finished archive.
Result<FileDigest> zipFolders(const std::vector<ZipFolder>& folders, const std::string& archive, int level) {
    ZipOptions opts;
    opts.level = level;
    std::vector<ZipInput> inputs;
    for (const auto& folder : folders) {
        std::vector<std::string> dirs;
        auto files = listTree(folder.dir, &dirs);
        if (!files) return fail(files.error());
        std::string pre = folder.prefix.empty() ? "" : folder.prefix + "/";
        if (!pre.empty()) opts.dirs.push_back(pre);
        for (const auto& d : dirs) opts.dirs.push_back(pre + d);
        for (const auto& f : *files) inputs.push_back({joinPath(folder.dir, f), pre + f, ""});
    }
    if (auto r = writeZip(archive, inputs, opts); !r) return fail(r.error());
    return sha256File(archive);
}

Result<std::vector<std::string>> zipTopFolders(const std::string& archive) {
    int zerr = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        Error out = errorf("cannot open %s as a ZIP archive: %s", archive, zip_error_strerror(&e));
        zip_error_fini(&e);
        return fail(out);
    }
    std::vector<std::string> tops;
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!name) continue;
        std::string s(name);
        // Entry names with backslashes are brought to the "/" form first, so "maps\a.txt" also
        // counts under "maps".
        std::replace(s.begin(), s.end(), '\\', '/');
        size_t slash = s.find('/');
        if (slash == std::string::npos || slash == 0) continue;  // a loose file at the top
        std::string top = s.substr(0, slash);
        // The linear search keeps the order of first appearance, which a std::set would lose.
        if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    zip_close(za);
    return tops;
}

std::string joinPath(const std::string& dir, const std::string& rel) {
    return fs::u8string(fs::u8path(dir) / fs::u8path(rel));
}
std::string fileNameOf(const std::string& path) { return fs::u8string(fs::u8path(path).filename()); }
std::string parentOf(const std::string& path) { return fs::u8string(fs::u8path(path).parent_path()); }

}  // namespace ef::tools
