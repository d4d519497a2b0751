/*
 * Assembles the demo's release, addons, news and launcher build in a staging folder and passes
 * them to the publisher, which fills the site folder. publishDemo drives the steps: release and
 * addons are staged first because publishRelease takes both in one call, and launcher information
 * comes last because it may take values from the published manifest. Wallpapers skip staging and
 * are drawn straight into the site. The first error ends the run; staging is then removed, but
 * what already reached the site stays.
 */
#include "demo_service/content.h"

#include <filesystem>
#include <sstream>

#include "common/cli.h"
#include "common/files.h"
#include "common/publish.h"
#include "core/file.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/json_rules.h"
#include "demo_service/art.h"
#include "demo_service/demo_keys.h"

namespace ef::demo {

namespace stdfs = std::filesystem;
using tools::Log;

namespace {

// A path whose status cannot be read counts as no file.
bool isFile(const std::string& p) {
    auto st = fs::status(p);
    return st && st->type == fs::EntryType::File;
}

// Merges into an existing target: files of the same name are overwritten and others stay. The copy
// sets ec anew, so its outcome alone decides the result.
Status copyTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    stdfs::create_directories(fs::u8path(to), ec);
    stdfs::copy(fs::u8path(from), fs::u8path(to), stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing, ec);
    if (ec) return fail(errorf("cannot copy %s to %s: %s", from, to, ec.message()));
    return {};
}

// Writes `size` deterministic pseudo-random bytes (a stand-in for a game data archive).
Status writeFiller(const std::string& path, int64_t size, const std::string& seed) {
    if (auto r = fs::mkdirAll(winpath::parent(path)); !r) return r;
    auto out = fs::File::open(path, fs::OpenMode::WriteTruncate, 0644);
    if (!out) return fail(out.error());
    uint64_t s = 1469598103934665603ULL;
    // The state starts from the seed text, so the same seed and size reproduce the same file on
    // every run.
    for (unsigned char c : seed) s = (s ^ c) * 1099511628211ULL;
    std::vector<uint64_t> block(8192);
    // Works in blocks of 64 KiB and cuts the last one short: 100000 bytes are written as 65536 and
    // then 34464. A size of zero leaves an empty file.
    for (int64_t left = size; left > 0;) {
        for (auto& w : block) {
            uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
        int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
        if (auto r = out->write(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(n)); !r) return r;
        left -= n;
    }
    // Closing can still report a failed write, so its result is the function's result.
    return out->close();
}

// Lays out the client folder in three steps: the fixed files, the generated data files, and the
// built game program. The program comes last, so it replaces any file the earlier steps put at its
// path.
Status buildRelease(const DemoPublishOptions& o, const std::string& dir, const Log& log) {
    std::string src = o.sources + "/releases/" + o.release;
    if (!fs::isDir(src + "/files"))
        return fail(errorf("no demo release %s (looked for %s/files)", o.release, src));
    if (auto r = copyTree(src + "/files", dir); !r) return r;
    // Generated data files: "path size seed" per line.
    std::istringstream gen(fs::readFile(src + "/generated.txt").value_or(std::string()));
    // generated.txt is optional: if it cannot be read, it counts as empty and the loop does
    // nothing.
    std::string line;
    while (std::getline(gen, line)) {
        std::istringstream in(line);
        std::string path, seed;
        int64_t size = 0;
        // Fields are split at white space, so a path cannot contain blanks. "data/a.bin 100000 a"
        // makes a file of 100000 bytes from the seed "a"; lines without all three fields are
        // skipped.
        if (line.empty() || line[0] == '#' || !(in >> path >> size >> seed)) continue;
        if (auto r = writeFiller(dir + "/" + path, size, seed); !r) return r;
    }
    if (o.gameExe.empty() || !isFile(o.gameExe))
        return fail(errorf("the demo game program %q is missing; build the demo preset first", o.gameExe));
    std::string exe = dir + "/Heronfold-Vyrn/Vyrn.exe";
    if (auto r = fs::mkdirAll(winpath::parent(exe)); !r) return r;
    auto program = fs::readFile(o.gameExe);
    if (!program) return fail(errorf("cannot copy %s: %w", o.gameExe, program.error()));
    // The mode is set here, so the staged program is executable whatever the mode of the source
    // file.
    if (auto r = fs::writeFileAtomic(exe, *program, 0755); !r) return fail(errorf("cannot copy %s: %w", o.gameExe, r.error()));
    if (log) log("release " + o.release + " assembled");
    return {};
}

// Zips each addon from its "contents" folders and writes an addons.json next to the archives,
// which is the input that publishAddons expects.
Status buildAddons(const DemoPublishOptions& o, const std::string& dir, const Log& log) {
    std::string meta = o.sources + "/addons/addons.json";
    auto text = fs::readFile(meta);
    if (!text) return fail(text.error());
    auto j = json::parseWhole(*text);
    if (!j || !j->is_array()) return fail(errorf("%s must hold a JSON array", meta));
    if (auto r = fs::mkdirAll(dir); !r) return r;
    Json out = Json::array();
    for (const auto& a : *j) {
        std::string archive = a.value("archive", "");
        std::vector<tools::ZipFolder> folders;
        // Each entry names a source folder and the top folder it gets inside the archive, so one
        // archive can carry several addon folders.
        for (const auto& c : a.value("contents", Json::array()))
            folders.push_back({o.sources + "/addons/" + c.value("source", ""), c.value("top", "")});
        if (archive.empty() || folders.empty()) return fail(errorf("%s: every addon needs an archive and contents", meta));
        if (auto r = tools::zipFolders(folders, dir + "/" + archive); !r) return fail(r.error());
        Json m = a;
        // "contents" only tells this step what to pack; the remaining keys are passed on as the
        // publisher's metadata.
        m.erase("contents");
        out.push_back(std::move(m));
    }
    if (auto r = fs::writeFileAtomic(dir + "/addons.json", out.dump(2) + "\n"); !r) return r;
    if (log) log(std::to_string(out.size()) + " addon archives made");
    return {};
}

// Works on a staged copy because missing pictures are painted beside news.json, which keeps them
// out of the source folder.
Status buildNews(const DemoPublishOptions& o, const std::string& stage, const Log& log) {
    std::string src = o.sources + "/news";
    if (auto r = copyTree(src, stage); !r) return r;
    auto text = fs::readFile(stage + "/news.json");
    if (!text) return fail(text.error());
    auto j = json::parseWhole(*text);
    if (!j || !j->is_array()) return fail(errorf("%s/news.json must hold a JSON array", src));
    for (const auto& e : *j) {
        std::string img = e.value("image_file", "");
        // A picture supplied with the sources wins. Two entries naming the same missing file share
        // one picture, since the second finds it already there.
        if (img.empty() || fs::exists(stage + "/" + img)) continue;
        (void)fs::mkdirAll(winpath::parent(stage + "/" + img));
        // The file name is the seed, so an entry keeps its picture from one run to the next.
        if (auto r = writeLandscapeJpeg(stage + "/" + img, img, 720, 400); !r) return r;
    }
    auto items = tools::publishNews(stage + "/news.json", o.site, o.baseUrl, log);
    if (!items) return fail(items.error());
    if (fs::isDir(src + "/pages")) {
        if (auto r = copyTree(src + "/pages", o.site + "/news"); !r) return r;
    }
    return {};
}

// Draws only what the site does not have yet, so a repeated run is quick. To get a wallpaper
// redrawn, its file has to be deleted first.
Status buildWallpapers(const DemoPublishOptions& o, const Log& log) {
    auto list = fs::readFile(o.wallpaperList);
    if (!list) return fail(errorf("cannot read the wallpaper list %s", o.wallpaperList));
    std::istringstream in(*list);
    std::string dir = o.site + "/wallpapers";
    (void)fs::mkdirAll(dir);
    std::string name;
    int made = 0, total = 0;
    while (std::getline(in, name)) {
        // Drops the carriage return of a list with Windows line ends, which would otherwise become
        // part of the file name.
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (name.empty()) continue;
        ++total;
        // The name is appended to the folder path, so a slash or a leading dot, as in "..", ends
        // the run with an error.
        if (name.find('/') != std::string::npos || name.starts_with("."))
            return fail(errorf("wallpaper name %q is not a plain file name", name));
        if (fs::exists(dir + "/" + name)) continue;
        if (auto r = writeLandscapeJpeg(dir + "/" + name, name, 1100, 680); !r) return r;
        ++made;
    }
    if (log) log("wallpapers: " + std::to_string(total) + " (" + std::to_string(made) + " made now)");
    return {};
}

}  // namespace

Status publishDemo(const DemoPublishOptions& o, const std::function<void(const std::string&)>& log) {
    DemoHome home{o.home};
    // Loaded before anything is touched, so a missing key leaves staging and site as they were.
    auto key = tools::loadSecretKey(home.minisignKey(), "");
    if (!key) return fail(errorf("the demo signing key is missing (run 'ef-demo init'): %v", key.error()));
    // Cleared at the start too, because a killed run never reaches the cleanup below and its
    // leftovers would be published.
    std::string stage = o.home + "/staging";
    (void)fs::removeTree(stage);
    (void)fs::mkdirAll(o.site);
    // The destructor removes staging on every return below, on success as well as on error.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)fs::removeTree(dir); }
    } cleanup{stage};

    if (auto r = buildRelease(o, stage + "/release", log); !r) return r;
    if (auto r = buildAddons(o, stage + "/addons", log); !r) return r;
    tools::ReleaseOptions ro;
    ro.releaseDir = stage + "/release";
    ro.outDir = o.site;
    ro.version = o.release;
    ro.addonsDir = stage + "/addons";
    auto rel = tools::publishRelease(ro, *key, log);
    if (!rel) return fail(rel.error());
    if (auto r = buildNews(o, stage + "/news", log); !r) return r;
    if (auto r = buildWallpapers(o, log); !r) return r;

    tools::LauncherInfoOptions li;
    li.input = o.sources + "/launcher-info.json";
    li.outDir = o.site;
    li.baseUrl = o.baseUrl;
    li.launcherVersion = o.launcherVersion;
    if (!o.launcherExe.empty() && isFile(o.launcherExe)) {
        // The staged copy gets a file name made of version and platform marker: version 1.2.0
        // gives "emberfield-1.2.0" followed by the marker.
        std::string named = stage + "/launcher/emberfield-" + o.launcherVersion + o.launcherMarker;
        (void)fs::mkdirAll(stage + "/launcher");
        auto program = fs::readFile(o.launcherExe);
        if (!program) return fail(errorf("cannot copy %s: %w", o.launcherExe, program.error()));
        if (auto r = fs::writeFileAtomic(named, *program, 0755); !r)
            return fail(errorf("cannot copy %s: %w", o.launcherExe, r.error()));
        li.launcherFile = named;
    } else if (log) {
        log("no launcher build at " + o.launcherExe + "; launcher-info.json announces none");
    }
    auto info = tools::publishLauncherInfo(li, &*key, log);
    if (!info) return fail(info.error());
    return {};
}

}  // namespace ef::demo
