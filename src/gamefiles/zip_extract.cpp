#include "gamefiles/zip_extract.h"

#include <limits>
#include <sys/stat.h>

#include <zip.h>

#include "core/file.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/progress.h"

namespace ef {

namespace {

constexpr size_t kCopyBlock = 32 * 1024;

// libzip's texts, in the system's style ("zip: ..." in lower case); the three that callers and tests
// match are fixed.
Error zipError(zip_error_t* ze) {
    switch (zip_error_code_zip(ze)) {
        case ZIP_ER_NOZIP:
            return Error("zip: not a valid zip file");
        case ZIP_ER_COMPNOTSUPP:
            return Error("zip: unsupported compression algorithm");
        case ZIP_ER_CRC:
            return Error("zip: checksum error");
        default:
            break;
    }
    std::string msg = zip_error_strerror(ze);
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return Error("zip: " + msg);
}

struct ArchiveCloser {
    zip_t* za;
    ~ArchiveCloser() { zip_discard(za); }
};

bool entryIsDir(zip_t* za, zip_uint64_t i, const std::string& name) {
    if (!name.empty() && name.back() == '/') return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
    if (opsys == ZIP_OPSYS_UNIX) return ((attr >> 16) & S_IFMT) == S_IFDIR;
    // DOS, NTFS, VFAT and the others keep the MS-DOS attribute byte in the low bits.
    return (attr & 0x10) != 0;
}

// A pass-through reader over one entry that reports every positive count it hands back.
template <class Report>
struct countingReader {
    zip_file_t* inner;
    Report report;
    zip_int64_t read(char* buf, size_t n) {
        zip_int64_t got = zip_fread(inner, buf, n);
        if (got > 0) report(got);
        return got;
    }
};

}  // namespace

Error operationEndError(const Context& c) {
    if (c.cancelled()) return cancelledError("cancelled by user");
    return c.err();
}

int64_t extractTotalSize(const std::vector<ZipEntryInfo>& entries) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t total = 0;
    for (const auto& e : entries) {
        if (e.isDir) continue;
        if (e.size > kMax || total > kMax - e.size) {
            total = kMax;
            continue;
        }
        total += e.size;
    }
    return static_cast<int64_t>(total);
}

bool withinDestination(const std::string& dest, const std::string& target) {
    std::string d = winpath::clean(dest);
    std::string t = winpath::clean(target);
    if (t == d) return true;
    if (!d.empty() && winpath::isSeparator(d.back())) return text::hasPrefix(t, d);
    return t.size() > d.size() && text::hasPrefix(t, d) && t[d.size()] == winpath::kSep;
}

Status extractZip(const Context& ctx, const std::shared_ptr<EventSink>& sink, const std::string& archive,
                  const std::string& dest) {
    // libzip reads a zero-length file as an empty archive; it holds no end record, so it is no ZIP.
    auto ast = fs::status(archive);
    if (!ast) {
        // Told as the opening it stands in for; a path the system never saw keeps its own error.
        const Error& e = ast.error();
        return fail(errorf("could not open archive (not a zip?): %w", e.sysErrno ? fs::systemError("open", archive, e.sysErrno) : e));
    }
    if (ast->type == fs::EntryType::File && ast->size == 0)
        return fail(errorf("could not open archive (not a zip?): %w", Error("zip: not a valid zip file")));

    int zerr = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, zerr);
        Error cause = zip_error_code_system(&ze) != 0 && zip_error_system_type(&ze) == ZIP_ET_SYS
                          ? sysError("open", archive, zip_error_code_system(&ze))
                          : zipError(&ze);
        zip_error_fini(&ze);
        return fail(errorf("could not open archive (not a zip?): %w", cause));
    }
    ArchiveCloser closer{za};

    if (auto r = fs::mkdirAll(dest, 0755); !r) return r;

    zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<ZipEntryInfo> entries;
    entries.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        ZipEntryInfo info;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0) {
            if (st.valid & ZIP_STAT_NAME) info.name = st.name;
            if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
            // A method the directory does not tell counts as none we unpack.
            info.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0xffff;
        }
        info.isDir = entryIsDir(za, static_cast<zip_uint64_t>(i), info.name);
        entries.push_back(std::move(info));
    }

    int64_t done = 0;
    progressEmitter progress(sink, "extract-progress", winpath::base(archive), extractTotalSize(entries));
    progress.emit(0, true);

    std::unique_ptr<char[]> buf(new char[kCopyBlock]);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (ctx.cancelled()) return fail(operationEndError(ctx));
        const ZipEntryInfo& e = entries[i];
        // The entry name is relative whatever it starts with; join cleans "." and "..".
        std::string target = winpath::join({dest, e.name});
        if (!withinDestination(dest, target)) continue;

        if (e.isDir) {
            if (auto r = fs::mkdirAll(target, 0755); !r) return r;
            continue;
        }
        if (auto r = fs::mkdirAll(winpath::parent(target), 0755); !r) return r;
        // The library may read more methods than stored and deflated (bzip2, xz, zstd, depending on how it
        // was built); what an archive may use must not depend on that.
        if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE)
            return fail(Error("zip: unsupported compression algorithm"));
        zip_file_t* zf = zip_fopen_index(za, i, 0);
        if (!zf) return fail(zipError(zip_get_error(za)));
        auto out = fs::File::open(target, fs::OpenMode::WriteTruncate, 0666);
        if (!out) {
            zip_fclose(zf);
            return fail(out.error());
        }
        auto report = [&](zip_int64_t n) {
            done += n;
            progress.emit(done, false);
        };
        countingReader<decltype(report)> reader{zf, report};
        for (;;) {
            zip_int64_t n = reader.read(buf.get(), kCopyBlock);
            if (n < 0) {
                Error err = zipError(zip_file_get_error(zf));
                zip_fclose(zf);
                return fail(err);
            }
            if (n == 0) break;
            if (auto r = out->write(buf.get(), static_cast<size_t>(n)); !r) {
                zip_fclose(zf);
                return r;
            }
        }
        (void)out->close();
        zip_fclose(zf);
    }
    progress.emit(done, true);
    return {};
}

}  // namespace ef
