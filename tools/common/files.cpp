#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zip.h>

#ifdef _WIN32
// The C runtime opens descriptors in text mode unless told otherwise, and passes them to child processes
// unless told not to; and file modes beyond read-only mean nothing there.
#undef O_CLOEXEC
#define O_CLOEXEC (O_BINARY | O_NOINHERIT)
[[maybe_unused]] static int fchmod(int, unsigned) { return 0; }
#endif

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

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", path, errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

std::string tempBeside(const std::string& path) {
    stdfs::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + ".partial")).string();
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
    struct stat st {};
    int fd = -1;
    int teeFd = -1;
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
    void closeAll() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (teeFd >= 0) {
            ::close(teeFd);
            ::unlink(teeTmp.c_str());
        }
        teeFd = -1;
    }
    zip_int64_t bad(int zipErr, std::string what) {
        failure = std::move(what);
        zip_error_set(&err, zipErr, errno);
        return -1;
    }
};

zip_int64_t zipCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ZipSource*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_STAT: {
            auto* zs = static_cast<zip_stat_t*>(data);
            zip_stat_init(zs);
            zs->size = static_cast<zip_uint64_t>(s->st.st_size);
            zs->mtime = s->st.st_mtime;
            zs->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN: {
            s->closeAll();
            s->fd = ::open(s->in->source.c_str(), O_RDONLY | O_CLOEXEC);
            if (s->fd < 0) return s->bad(ZIP_ER_OPEN, sysError("open", s->in->source, errno).message());
            if (!s->in->teeTo.empty()) {
                s->teeTmp = tempBeside(s->in->teeTo);
                s->teeFd = ::open(s->teeTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (s->teeFd < 0) return s->bad(ZIP_ER_OPEN, sysError("open", s->teeTmp, errno).message());
            }
            s->sha.reset();
            s->read = 0;
            s->done = false;
            return 0;
        }
        case ZIP_SOURCE_READ: {
            ssize_t n;
            do {
                n = ::read(s->fd, data, len);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return s->bad(ZIP_ER_READ, sysError("read", s->in->source, errno).message());
            s->sha.update(data, static_cast<size_t>(n));
            if (s->teeFd >= 0) {
                if (auto w = writeAll(s->teeFd, static_cast<const char*>(data), static_cast<size_t>(n), s->teeTmp); !w)
                    return s->bad(ZIP_ER_WRITE, w.error().message());
            }
            s->read += n;
            return n;
        }
        case ZIP_SOURCE_CLOSE: {
            if (s->fd >= 0) ::close(s->fd);
            s->fd = -1;
            if (s->read != static_cast<int64_t>(s->st.st_size)) {
                s->closeAll();
                return s->bad(ZIP_ER_INCONS, "file " + s->in->source + " changed size while it was being published");
            }
            s->digest = {s->sha.finish(), s->read};
            if (s->teeFd >= 0) {
                int tfd = s->teeFd;
                s->teeFd = -1;
                if (::fchmod(tfd, s->st.st_mode & 0777) != 0 || ::close(tfd) != 0) {
                    ::unlink(s->teeTmp.c_str());
                    return s->bad(ZIP_ER_WRITE, sysError("close", s->teeTmp, errno).message());
                }
                if (::rename(s->teeTmp.c_str(), s->in->teeTo.c_str()) != 0) {
                    ::unlink(s->teeTmp.c_str());
                    return s->bad(ZIP_ER_WRITE, sysError("rename", s->in->teeTo, errno).message());
                }
            }
            s->done = true;
            return 0;
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->err, data, len);
        case ZIP_SOURCE_FREE:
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    Sha256 sha;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(sysError("read", path, e));
        }
        if (n == 0) break;
        sha.update(buf.get(), static_cast<size_t>(n));
        total += n;
    }
    ::close(fd);
    return FileDigest{sha.finish(), total};
}

Result<FileDigest> copyFileHashed(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(sysError("open", src, errno));
    struct stat st {};
    ::fstat(in, &st);
    std::string tmp = tempBeside(dst);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return fail(sysError("open", tmp, e));
    }
    auto bail = [&](Error e) {
        ::close(in);
        ::close(out);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    Sha256 sha;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buf.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            return bail(sysError("read", src, errno));
        }
        if (n == 0) break;
        sha.update(buf.get(), static_cast<size_t>(n));
        if (auto w = writeAll(out, buf.get(), static_cast<size_t>(n), tmp); !w) return bail(w.error());
        total += n;
    }
    ::close(in);
    if (::close(out) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("close", tmp, e));
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("rename", dst, e));
    }
    return FileDigest{sha.finish(), total};
}

Result<std::vector<FileDigest>> writeZip(const std::string& archive, const std::vector<ZipInput>& files,
                                          const ZipOptions& opts) {
    std::vector<std::unique_ptr<ZipSource>> sources;
    sources.reserve(files.size());
    for (const auto& f : files) {
        auto s = std::make_unique<ZipSource>();
        s->in = &f;
        if (::stat(f.source.c_str(), &s->st) != 0) return fail(sysError("stat", f.source, errno));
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
    auto zipFail = [&](std::string what) {
        Error out = errorf("cannot write %s: %s", archive, what);
        zip_discard(za);
        return fail(out);
    };
    for (const auto& d : opts.dirs) {
        if (zip_dir_add(za, d.c_str(), ZIP_FL_ENC_UTF_8) < 0) return zipFail(zip_strerror(za));
    }
    const int level = std::clamp(opts.level, 1, 9);
    for (auto& s : sources) {
        zip_source_t* src = zip_source_function(za, zipCallback, s.get());
        if (!src) return zipFail(zip_strerror(za));
        zip_int64_t idx = zip_file_add(za, s->in->name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            return zipFail(zip_strerror(za));
        }
        if (alreadyCompressed(s->in->name)) zip_set_file_compression(za, idx, ZIP_CM_STORE, 0);
        else zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level));
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>((S_IFREG | (s->st.st_mode & 0777)) << 16));
    }
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        for (auto& s : sources)
            if (!s->failure.empty()) why = s->failure;
        zip_discard(za);
        ::unlink(archive.c_str());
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
    if (!stdfs::is_directory(root, ec)) return fail(errorf("%s is not a folder", root));
    std::vector<std::string> files;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end;
    if (ec) return fail(errorf("cannot list %s: %s", root, ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(errorf("cannot list %s: %s", root, ec.message()));
        const auto& entry = *it;
        std::string rel = stdfs::relative(entry.path(), root).generic_string();
        auto st = entry.symlink_status(ec);
        if (stdfs::is_directory(st)) {
            if (dirs) dirs->push_back(rel + "/");
        } else if (stdfs::is_regular_file(st)) {
            files.push_back(rel);
        } else if (stdfs::is_symlink(st)) {
            return fail(errorf("%s is a symbolic link; publish real files", entry.path().string()));
        } else {
            return fail(errorf("%s is not a regular file", entry.path().string()));
        }
    }
    std::sort(files.begin(), files.end());
    if (dirs) std::sort(dirs->begin(), dirs->end());
    return files;
}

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
        for (const auto& f : *files) inputs.push_back({(stdfs::path(folder.dir) / f).string(), pre + f, ""});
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
        std::replace(s.begin(), s.end(), '\\', '/');
        size_t slash = s.find('/');
        if (slash == std::string::npos || slash == 0) continue;  // a loose file at the top
        std::string top = s.substr(0, slash);
        if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    zip_close(za);
    return tops;
}

}  // namespace ef::tools
