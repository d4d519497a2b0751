/*
 * Builds the tree a content server hosts from local inputs: client files, a zip of them, addon
 * archives, news and launcher information, each described by JSON documents. publishRelease takes
 * addon entries from publishAddons and ends by signing manifest.json, which records sizes and
 * SHA-256 digests. publishNews and publishLauncherInfo run on their own, but the latter fills gaps
 * from a manifest.json already in its output folder, so the release should be published there
 * first. Failures return as Result or Status values at the first problem, and files written before
 * that point stay on disk.
 */
#include "common/publish.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "common/files.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/json_rules.h"

namespace ef::tools {

namespace stdfs = std::filesystem;

namespace {

// Taking unsigned char matters: std::tolower is undefined for negative values, which bytes above
// 127 become where char is signed. The length never changes, so offsets found in the result also
// fit the original string.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Creates missing parents too, and an existing folder counts as success, so callers call it freely
// before each write. The error_code overload turns failures into a Status instead of an exception.
Status mkdirs(const std::string& dir) {
    std::error_code ec;
    stdfs::create_directories(fs::u8path(dir), ec);
    if (ec) return fail(errorf("cannot create folder %s: %s", dir, ec.message()));
    return {};
}

// A parse error gets the path put in front of it, while a read error is passed on as it came.
Result<Json> readJsonFile(const std::string& path) {
    auto text = fs::readFile(path);
    if (!text) return fail(text.error());
    auto j = json::parseWhole(*text);
    if (!j) return fail(errorf("%s: %v", path, j.error()));
    return *j;
}

// A text member of an input object ("" when absent); any other type is an error naming the file.
Result<std::string> textMember(const Json& obj, const char* key, const std::string& file) {
    auto it = obj.find(key);
    // An explicit null counts as absent, so {"version": null} gives an empty text rather than an
    // error.
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(errorf("%s: %q must be a text", file, key));
    return it->get<std::string>();
}

// An absent or null member gives an empty list. One element of another type fails the whole list;
// order and duplicates are kept.
Result<std::vector<std::string>> textList(const Json& obj, const char* key, const std::string& file) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return out;
    if (!it->is_array()) return fail(errorf("%s: %q must be a list of texts", file, key));
    for (const auto& v : *it) {
        if (!v.is_string()) return fail(errorf("%s: %q must be a list of texts", file, key));
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::string pretty(const Json& j) { return j.dump(2) + "\n"; }

// Clears the fraction of a second before formatting, so published times carry whole seconds.
std::string nowRFC3339() {
    Time t = nowUTC();
    t.nsec = 0;
    return formatRFC3339(t);
}

// Names at the top of the content server that the published documents and folders occupy.
bool reservedTopName(const std::string& top, const std::string& archiveName) {
    // Entries must be lower case, because the lookup lowers only its argument. Ignoring case means
    // a client folder "News" is caught as well, which would share a path with "news" on a
    // case-insensitive file system.
    static const std::set<std::string> names = {"manifest.json", "manifest.json.minisig", "news.json",
                                                "launcher-info.json", "addons", "news", "launcher", "wallpapers", "api"};
    std::string t = lower(top);
    return names.count(t) || t == lower(archiveName);
}

}  // namespace

// The second half of the 64-byte secret key, bytes 32 to 63, is the public key. Copying it lets a
// fresh signature be checked without a separate public key file.
minisign::PublicKey publicKeyOf(const minisign::SecretKey& key) {
    minisign::PublicKey pub;
    pub.keyId = key.keyId;
    std::copy(key.sk.begin() + 32, key.sk.end(), pub.pk.begin());
    return pub;
}

// Signs the bytes in memory, checks the result with the matching public key, and only then touches
// the disk. The trusted comment carries the file name without its folder.
Status writeSignedFile(const std::string& path, const std::string& bytes, const minisign::SecretKey& key) {
    std::string name = fileNameOf(path);
    std::string sig = minisign::signBytes(key, bytes, minisign::defaultTrustedComment(name));
    if (auto v = minisign::verifyBytes(publicKeyOf(key), bytes, sig); !v)
        return fail(errorf("the signature of %s does not verify: %v", path, v.error()));
    // The signature is written first, so if this write fails the document at path is left as it
    // was.
    if (auto r = fs::writeFileAtomic(path + ".minisig", sig); !r) return r;
    return fs::writeFileAtomic(path, bytes);
}

// Callers append "/news/", "/launcher/" or a file name directly to the result, so it must not end
// in a slash.
Result<std::string> normalizeBaseUrl(const std::string& url) {
    std::string u = url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    if (!(u.starts_with("https://") || u.starts_with("http://")) || u.find('/', u.find("//") + 2) != std::string::npos ||
        u.size() <= std::string_view("https://").size())
        return fail(errorf("base URL %q must be an origin such as https://cdn.example.com", url));
    return u;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. A space (0x20) gives "%20":
// the high four bits pick '2', the low four '0'. Slashes stay as separators. A '%' is escaped too,
// so the input must not be encoded already: "a%20b" would become "a%2520b".
std::string percentEncodePath(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Compares in lower case but cuts the original, so "Bags-Master" (11 characters, suffix 7) gives
// "Bags". At most one suffix goes: "Bags-main-full" becomes "Bags-main". A name that is nothing
// but a suffix is kept, so the result is empty only for empty input.
std::string stripAddonSuffix(const std::string& name) {
    std::string l = lower(name);
    for (const char* suffix : {"-master", "-main", "-full"}) {
        size_t n = std::string_view(suffix).size();
        if (l.size() > n && l.compare(l.size() - n, n, suffix) == 0) return name.substr(0, name.size() - n);
    }
    return name;
}

// Takes the addon list from addons.json if there is one, otherwise from the zip files in the
// folder. Each entry is checked against the folders its archive holds before the archive is
// copied, and missing fields are derived from those folders. The result keeps the order of the
// list.
Result<std::vector<AddonInfo>> publishAddons(const std::string& addonsDir, const std::string& outDir, const Log& log) {
    std::error_code ec;
    if (!stdfs::is_directory(fs::u8path(addonsDir), ec)) return fail(errorf("addon folder %s does not exist", addonsDir));
    std::string metaPath = joinPath(addonsDir, "addons.json");
    Json meta = Json::array();
    if (stdfs::exists(fs::u8path(metaPath), ec)) {
        auto j = readJsonFile(metaPath);
        if (!j) return fail(j.error());
        if (!j->is_array()) return fail(errorf("%s must hold a JSON array of addons", metaPath));
        meta = *j;
    } else {
        std::vector<std::string> zips;
        for (const auto& e : stdfs::directory_iterator(fs::u8path(addonsDir), ec))
            if (e.is_regular_file() && lower(fs::u8string(e.path().extension())) == ".zip")
                zips.push_back(fs::u8string(e.path().filename()));
        // Directory iteration has no defined order; sorting keeps the addon order the same from
        // run to run.
        std::sort(zips.begin(), zips.end());
        // These entries hold only an archive name and pass through the same loop as hand-written
        // ones, which derives the folder and name and leaves version and description empty.
        for (const auto& z : zips) meta.push_back(Json{{"archive", z}});
    }
    std::string outAddons = joinPath(outDir, "addons");
    if (auto r = mkdirs(outAddons); !r) return fail(r.error());

    std::vector<AddonInfo> addons;
    std::set<std::string> archives;
    for (const auto& m : meta) {
        if (!m.is_object()) return fail(errorf("%s: every addon must be a JSON object", metaPath));
        AddonInfo a;
        auto archive = textMember(m, "archive", metaPath);
        if (!archive) return fail(archive.error());
        if (archive->empty()) return fail(errorf("%s: an addon has no \"archive\"", metaPath));
        // The name is joined to both the source and the output folder, so separators and leading
        // dots are refused to keep both paths directly inside them.
        if (archive->find('/') != std::string::npos || archive->find('\\') != std::string::npos || *archive == ".." ||
            archive->starts_with("."))
            return fail(errorf("%s: archive %q must be a plain file name in the addon folder", metaPath, *archive));
        // Compared in lower case, since "Bags.zip" and "bags.zip" would be one output file on a
        // case-insensitive file system.
        if (!archives.insert(lower(*archive)).second) return fail(errorf("%s: archive %q is listed twice", metaPath, *archive));
        // Each pair holds a pointer to a field of a, so the loop fills the entry in place. Absent
        // members leave the field empty for the defaults further down.
        for (auto [key, field] : {std::pair{"name", &a.name}, {"description", &a.description}, {"version", &a.version},
                                  {"folder", &a.folder}}) {
            auto v = textMember(m, key, metaPath);
            if (!v) return fail(v.error());
            *field = *v;
        }
        auto folders = textList(m, "folders", metaPath);
        if (!folders) return fail(folders.error());
        auto deps = textList(m, "dependencies", metaPath);
        if (!deps) return fail(deps.error());
        a.folders = *folders;
        a.dependencies = *deps;

        std::string src = joinPath(addonsDir, *archive);
        auto tops = zipTopFolders(src);
        if (!tops) return fail(tops.error());
        std::vector<std::string> installed;
        // Holds the folder names without branch suffixes; the names given in addons.json are
        // compared with these.
        for (const auto& t : *tops) installed.push_back(stripAddonSuffix(t));
        if (installed.empty()) return fail(errorf("addon archive %s holds no top-level folder", src));
        // Must run before the next line, which fills a.folder and would make this condition false.
        // An archive with "Bags-main" and "BagsData" gets folders "Bags" and "BagsData" and folder
        // "Bags"; one with "Bags-main" alone gets folder "Bags" and an empty folders list.
        if (a.folders.empty() && a.folder.empty() && installed.size() > 1) a.folders = installed;
        if (a.folder.empty()) a.folder = a.folders.empty() ? installed.front() : a.folders.front();
        // Declared names must be in stripped form: for an archive holding "Bags-main", "Bags"
        // passes and "Bags-main" is refused. With no folders list, the single folder is checked
        // instead.
        for (const auto& f : a.folders.empty() ? std::vector<std::string>{a.folder} : a.folders) {
            if (std::find(installed.begin(), installed.end(), f) == installed.end())
                return fail(errorf("addon archive %s installs no folder %q (it holds %s)", src, f,
                                   [&] {
                                       std::string s;
                                       for (const auto& t : *tops) s += (s.empty() ? "" : ", ") + t;
                                       return s;
                                   }()));
        }
        // Relies on a.folder having been settled above.
        if (a.name.empty()) a.name = a.folder;
        auto digest = copyFileHashed(src, joinPath(outAddons, *archive));
        if (!digest) return fail(digest.error());
        // Relative to the content root, with a forward slash on every platform, and not
        // percent-encoded.
        a.path = "addons/" + *archive;
        a.size = digest->size;
        a.hash = digest->sha256;
        if (log) log("addon " + a.name + ": " + a.path + " (" + std::to_string(a.size) + " bytes)");
        addons.push_back(std::move(a));
    }
    // Every dependency must be something the launcher can resolve: another addon's folder or name.
    for (const auto& a : addons) {
        // Runs after the main loop because an addon may depend on one listed later.
        for (const auto& d : a.dependencies) {
            bool found = std::any_of(addons.begin(), addons.end(), [&](const AddonInfo& o) {
                // Both references point into the same vector, so comparing addresses recognises
                // the addon itself; naming itself does not satisfy a dependency. The name
                // comparisons below are exact, including case.
                if (&o == &a) return false;
                if (o.folder == d || stripAddonSuffix(o.folder) == d || o.name == d) return true;
                return std::find(o.folders.begin(), o.folders.end(), d) != o.folders.end();
            });
            if (!found) return fail(errorf("addon %q depends on %q, which no other addon provides", a.name, d));
        }
    }
    return addons;
}

// Checks all names before creating output, then writes client files and archive, then addons, and
// the manifest last. A failure in an earlier step therefore returns before manifest.json or its
// signature is replaced.
Result<ReleaseSummary> publishRelease(const ReleaseOptions& opts, const minisign::SecretKey& key, const Log& log) {
    if (opts.version.empty()) return fail(Error("a release needs a version"));
    if (opts.archiveName.empty() || opts.archiveName.find('/') != std::string::npos ||
        opts.archiveName.find('\\') != std::string::npos)
        return fail(errorf("archive name %q must be a plain file name", opts.archiveName));
    std::vector<std::string> dirs;
    auto files = listTree(opts.releaseDir, &dirs);
    if (!files) return fail(files.error());
    if (files->empty()) return fail(errorf("release folder %s holds no files", opts.releaseDir));
    for (const auto& f : *files) {
        if (f.find('\\') != std::string::npos)
            return fail(errorf("client file %q has a backslash in its name, which the launcher reads as a separator", f));
        // For a file at the root, find gives npos and substr returns the whole name, so root files
        // are checked like folders: "Data/a.bin" tests "Data", "news.json" tests itself.
        std::string top = f.substr(0, f.find('/'));
        if (reservedTopName(top, opts.archiveName))
            return fail(errorf("client file %q would collide with the published %s on the content server", f, top));
    }
    if (auto r = mkdirs(opts.outDir); !r) return fail(r.error());

    std::vector<ZipInput> inputs;
    inputs.reserve(files->size());
    // Keeps the order of files, because the digests are matched to them by index later. The target
    // folders are created here, before writeZip receives the paths.
    for (const auto& f : *files) {
        std::string dst = joinPath(opts.outDir, f);
        if (auto r = mkdirs(parentOf(dst)); !r) return fail(r.error());
        inputs.push_back({joinPath(opts.releaseDir, f), f, dst});
    }
    std::string archive = joinPath(opts.outDir, opts.archiveName);
    // The archive is built under a temporary name and renamed once complete, so a failed run
    // leaves no half-written file under the public name. Staying in the same folder keeps the
    // rename within one file system.
    std::string partial = joinPath(opts.outDir, "." + opts.archiveName + ".partial");
    ZipOptions zopts;
    zopts.level = opts.zipLevel;
    zopts.dirs = dirs;
    if (log) log("archiving " + std::to_string(files->size()) + " client files into " + opts.archiveName);
    auto digests = writeZip(partial, inputs, zopts);
    if (!digests) return fail(digests.error());
    auto archiveDigest = sha256File(partial);
    if (!archiveDigest) return fail(archiveDigest.error());
    std::error_code ec;
    stdfs::rename(fs::u8path(partial), fs::u8path(archive), ec);
    if (ec) return fail(errorf("cannot rename %s to %s: %s", partial, archive, ec.message()));

    ReleaseSummary sum;
    // A reference into the summary, so filling m also fills what the function returns.
    Manifest& m = sum.manifest;
    m.version = opts.version;
    // Goes through the text form so the stored time has the same whole-second precision as the
    // printed one; the full current time is only a fallback if parsing fails.
    auto t = parseRFC3339(nowRFC3339());
    m.generatedAt = t ? *t : nowUTC();
    // Stored as a bare file name; publishLauncherInfo puts the base URL in front of it when it
    // builds the download link.
    m.baseDownload = {opts.archiveName, archiveDigest->size, archiveDigest->sha256};
    for (size_t i = 0; i < files->size(); ++i) {
        m.clientFiles.push_back({(*files)[i], (*digests)[i].size, (*digests)[i].sha256});
        sum.clientBytes += (*digests)[i].size;
    }
    // Without an addon folder the manifest lists no addons; entries from an earlier manifest are
    // not carried over.
    if (!opts.addonsDir.empty()) {
        auto addons = publishAddons(opts.addonsDir, opts.outDir, log);
        if (!addons) return fail(addons.error());
        m.addons = std::move(*addons);
    }
    std::string manifestPath = joinPath(opts.outDir, "manifest.json");
    if (auto r = writeSignedFile(manifestPath, pretty(toJson(m)), key); !r) return fail(r.error());
    if (log)
        log("manifest " + m.version + ": " + std::to_string(m.clientFiles.size()) + " client files, " +
            std::to_string(m.addons.size()) + " addons, signed by key " + minisign::keyIdHex(key.keyId));
    return sum;
}

// Reads the entries in order and copies their images as it goes, then writes news.json last, so a
// bad entry leaves the previous news.json in place. The base URL is checked even when no entry has
// an image.
Result<std::vector<NewsItem>> publishNews(const std::string& input, const std::string& outDir, const std::string& baseUrl,
                                           const Log& log) {
    auto base = normalizeBaseUrl(baseUrl);
    if (!base) return fail(base.error());
    auto j = readJsonFile(input);
    if (!j) return fail(j.error());
    if (!j->is_array()) return fail(errorf("%s must hold a JSON array of news entries", input));
    // content_file and image_file are resolved against the folder of the input file, not the
    // working directory.
    const std::string inDir = parentOf(input);
    std::vector<NewsItem> items;
    for (const auto& e : *j) {
        if (!e.is_object()) return fail(errorf("%s: every news entry must be a JSON object", input));
        NewsItem n;
        for (auto [k, field] : {std::pair{"title", &n.title}, {"date", &n.date}, {"url", &n.url}, {"content", &n.content},
                                {"image", &n.image}}) {
            auto v = textMember(e, k, input);
            if (!v) return fail(v.error());
            *field = *v;
        }
        auto contentFile = textMember(e, "content_file", input);
        if (!contentFile) return fail(contentFile.error());
        // A content file replaces any inline "content". Only line ends at the very end are
        // trimmed: "Hello\r\n\r\n" becomes "Hello", while inner line breaks stay.
        if (!contentFile->empty()) {
            auto text = fs::readFile(joinPath(inDir, *contentFile));
            if (!text) return fail(text.error());
            n.content = *text;
            while (!n.content.empty() && (n.content.back() == '\n' || n.content.back() == '\r')) n.content.pop_back();
        }
        auto imageFile = textMember(e, "image_file", input);
        if (!imageFile) return fail(imageFile.error());
        if (!imageFile->empty()) {
            // The folder part is dropped, so "img/a b.png" is published as "news/a b.png" and
            // linked as "/news/a%20b.png". Image file names must therefore differ even when they
            // come from different folders.
            std::string name = fileNameOf(*imageFile);
            std::string dstDir = joinPath(outDir, "news");
            if (auto r = mkdirs(dstDir); !r) return fail(r.error());
            auto d = copyFileHashed(joinPath(inDir, *imageFile), joinPath(dstDir, name));
            if (!d) return fail(d.error());
            n.image = *base + "/news/" + percentEncodePath(name);
        }
        items.push_back(std::move(n));
    }
    Json arr = Json::array();
    for (const auto& n : items) arr.push_back(toJson(n));
    // Still needed here, since the loop creates folders only for entries with an image file.
    if (auto r = mkdirs(outDir); !r) return fail(r.error());
    if (auto r = fs::writeFileAtomic(joinPath(outDir, "news.json"), pretty(arr)); !r) return fail(r.error());
    if (log) log("news: " + std::to_string(items.size()) + " entries");
    return items;
}

// Later sources win or fill gaps in a fixed order: the input file, then the version option, then
// the manifest for fields still empty, then the launcher build, which replaces the download
// fields. The key may be null as long as no launcher file is given.
Result<LauncherInfo> publishLauncherInfo(const LauncherInfoOptions& opts, const minisign::SecretKey* key, const Log& log) {
    auto base = normalizeBaseUrl(opts.baseUrl);
    if (!base) return fail(base.error());
    LauncherInfo info;
    if (!opts.input.empty()) {
        auto j = readJsonFile(opts.input);
        if (!j) return fail(j.error());
        if (auto r = fromJson(*j, info); !r) return fail(errorf("%s: %v", opts.input, r.error()));
    }
    if (!opts.launcherVersion.empty()) info.latestLauncherVersion = opts.launcherVersion;
    std::string manifestPath = joinPath(opts.outDir, "manifest.json");
    std::error_code ec;
    // Values already set by the input file are kept; the manifest is opened only if the client
    // version or the zip URL is missing.
    if ((info.latestClientVersion.empty() || info.fullClientZipUrl.empty()) && stdfs::exists(fs::u8path(manifestPath), ec)) {
        auto j = readJsonFile(manifestPath);
        Manifest m;
        // A manifest that cannot be read or parsed is not an error here; the fields just stay
        // empty.
        if (j && fromJson(*j, m)) {
            if (info.latestClientVersion.empty()) info.latestClientVersion = m.version;
            // An archive that already begins with "http" is used as a full URL. A bare name such
            // as "client full.zip" is encoded and joined to the base, ending in
            // "/client%20full.zip".
            if (info.fullClientZipUrl.empty() && !m.baseDownload.archive.empty())
                info.fullClientZipUrl = m.baseDownload.archive.starts_with("http")
                                            ? m.baseDownload.archive
                                            : *base + "/" + percentEncodePath(m.baseDownload.archive);
        }
    }
    if (!opts.launcherFile.empty()) {
        if (!key) return fail(Error("publishing a launcher build needs the signing key"));
        std::string name = fileNameOf(opts.launcherFile);
        std::string dstDir = joinPath(opts.outDir, "launcher");
        if (auto r = mkdirs(dstDir); !r) return fail(r.error());
        std::string dst = joinPath(dstDir, name);
        auto d = copyFileHashed(opts.launcherFile, dst);
        if (!d) return fail(d.error());
        // Signs the copy in the output folder rather than the source, so the signature covers the
        // bytes that are published. It is verified against the same copy before being written
        // beside it.
        auto sig = minisign::signFile(*key, dst, minisign::defaultTrustedComment(name));
        if (!sig) return fail(sig.error());
        if (auto v = minisign::verifyFile(publicKeyOf(*key), dst, *sig); !v)
            return fail(errorf("the signature of %s does not verify: %v", dst, v.error()));
        if (auto r = fs::writeFileAtomic(dst + ".minisig", *sig); !r) return fail(r.error());
        info.launcherDownloadUrl = *base + "/launcher/" + percentEncodePath(name);
        info.launcherSha256 = d->sha256;
        info.launcherDownloadSize = d->size;
        std::string l = lower(name);
        // Only a warning: the build is still published. The test uses the lower-case name, so
        // "-Windows-AMD64" counts as a marker.
        if (log && l.find("-windows-amd64") == std::string::npos && l.find("-linux-amd64") == std::string::npos)
            log("warning: " + name + " carries no platform marker (-windows-amd64, -linux-amd64); launchers will ignore it");
    }
    // Covers runs without a launcher file, where nothing above has created the output folder.
    if (auto r = mkdirs(opts.outDir); !r) return fail(r.error());
    if (auto r = fs::writeFileAtomic(joinPath(opts.outDir, "launcher-info.json"), pretty(toJson(info))); !r)
        return fail(r.error());
    if (log) log("launcher information: latest launcher " + info.latestLauncherVersion + ", client " + info.latestClientVersion);
    return info;
}

}  // namespace ef::tools
