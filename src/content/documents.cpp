/*
 * Converts the content server's documents between JSON and the program's structs. Reading goes
 * field by field and ends at the first field that fails, so after an error the target may be
 * partly filled and has to be dropped. Nested values go through readList and readObject, while
 * both ways of reading a manifest share readManifest and differ just in where the file list comes
 * from. parseManifest works in two phases: ManifestFilesReader collects the file entries while the
 * text is being parsed, then its read() joins them with the other fields from the finished tree.
 */
#include "content/documents.h"

#include <algorithm>
#include <optional>

namespace ef {

namespace {
// Returns from the enclosing function, handing on the error, so it fits only functions that return
// Status. The do/while makes it a single statement that needs its semicolon.
#define EF_TRY(expr)                     \
    do {                                 \
        if (auto r_ = (expr); !r_) return r_; \
    } while (0)

template <class T>
Status readList(const Json& obj, std::string_view key, std::vector<T>& out) {
    // A missing or null list leaves `out` as it was. Otherwise the items are built aside and moved
    // over at the end, so a bad element halfway also leaves `out` unchanged.
    const Json* v = json::field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(errorf("json: cannot read %s into field %q of type array", json::typeName(*v), key));
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& e : *v) {
        T item{};
        if constexpr (std::is_same_v<T, std::string>) {
            // A null among strings keeps its place as an empty string: ["a", null] gives "a" and
            // "".
            if (!e.is_null()) {
                if (!e.is_string())
                    return fail(errorf("json: cannot read %s into field %q of type string", json::typeName(e), key));
                item = e.get<std::string>();
            }
        } else {
            EF_TRY(fromJson(e, item));
        }
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

Status readObject(const Json& obj, std::string_view key, BaseDownload& out) {
    // Null is caught here, before fromJson, and like a missing key leaves the target's defaults in
    // place.
    const Json* v = json::field(obj, key);
    if (!v || v->is_null()) return {};
    return fromJson(*v, out);
}
}  // namespace

Status fromJson(const Json& j, BaseDownload& out) {
    EF_TRY(json::expectObject(j, "BaseDownload"));
    EF_TRY(json::readString(j, "archive", out.archive));
    EF_TRY(json::readInt64(j, "size", out.size));
    EF_TRY(json::readString(j, "hash", out.hash));
    return {};
}

Status fromJson(const Json& j, GameFile& out) {
    EF_TRY(json::expectObject(j, "GameFile"));
    EF_TRY(json::readString(j, "path", out.path));
    EF_TRY(json::readInt64(j, "size", out.size));
    // The text goes into a FileDigest, so a usual digest costs no separate string for each file.
    EF_TRY(json::readString(j, "hash", out.hash));
    return {};
}

Status fromJson(const Json& j, AddonInfo& out) {
    EF_TRY(json::expectObject(j, "AddonInfo"));
    EF_TRY(json::readString(j, "name", out.name));
    EF_TRY(json::readString(j, "description", out.description));
    EF_TRY(json::readString(j, "version", out.version));
    EF_TRY(json::readString(j, "path", out.path));
    EF_TRY(json::readString(j, "folder", out.folder));
    EF_TRY(readList(j, "folders", out.folders));
    EF_TRY(readList(j, "dependencies", out.dependencies));
    EF_TRY(json::readInt64(j, "size", out.size));
    EF_TRY(json::readString(j, "hash", out.hash));
    return {};
}

namespace {
// The fields of a manifest in reading order; `files` reads "client_files", so that a caller may take the
// list from somewhere other than the tree.
template <class ReadFiles>
Status readManifest(const Json& j, Manifest& out, ReadFiles files) {
    EF_TRY(json::expectObject(j, "Manifest"));
    EF_TRY(json::readString(j, "version", out.version));
    EF_TRY(json::readTime(j, "generated_at", out.generatedAt));
    EF_TRY(readObject(j, "base_download", out.baseDownload));
    // The file list keeps its place in the order whichever way it is read: a bad base_download is
    // reported ahead of a bad file entry, even if the entry was decoded earlier during the parse.
    EF_TRY(files());
    EF_TRY(readList(j, "addons", out.addons));
    return {};
}

// Folds ASCII letters only, so "Client_Files" matches too. The match has to agree with the later
// lookup in read(), which takes an array found under this key for a list number.
bool keyIs(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

Status fromJson(const Json& j, Manifest& out) {
    return readManifest(j, out, [&] { return readList(j, "client_files", out.clientFiles); });
}

// The count is a capacity, not a limit. A manifest with a base_download, three files and one addon
// has 1 + 1 + 3 + 1 = 6 braces, so room for six files is reserved and three are used.
ManifestFilesReader::ManifestFilesReader(int depth, std::string_view text)
    // Entries are objects, so the braces of the text give their number: one block for the records instead
    // of a doubling that holds the old and the new block at once.
    : depth_(depth), hint_(static_cast<size_t>(std::count(text.begin(), text.end(), '{'))) {}

bool ManifestFilesReader::operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    // Levels count from the manifest object. With depth_ 0 and {"client_files":[{"path":"a"}]},
    // the key and the array's start and end come at level 1, the entry at level 2 and "path" at
    // level 3, which is passed through untouched.
    const int level = depth - depth_;
    if (level == 1 && event == E::key) {
        // Set anew at each key of the manifest object, so an array under another key does not
        // start a list.
        filesKey_ = keyIs(parsed.get_ref<const std::string&>(), "client_files");
    } else if (level == 1 && event == E::array_start && filesKey_) {
        // A repeated key starts a list of its own, and the number left in the tree decides later
        // which one counts. Only the first list reserves room, so repeats do not multiply the
        // block.
        lists_.emplace_back();
        if (lists_.size() == 1) lists_.back().items.reserve(hint_);
        inFiles_ = true;
    } else if (level == 1 && event == E::array_end && inFiles_) {
        inFiles_ = false;
        // The first list leaves [0] in the tree, the second [1]. It stays an array so that read()
        // can still tell a list from a value of the wrong type.
        parsed = Json::array({lists_.size() - 1});
    } else if (level == 2 && inFiles_ && (event == E::object_end || event == E::array_end || event == E::value)) {
        // Within a list only the first error counts, as when reading from the tree; it is reported only if
        // this list is the one the manifest ends up with.
        Files& f = lists_.back();
        // After an error the remaining entries are skipped without decoding, and those already
        // read are dropped.
        if (!f.error) {
            GameFile g{};
            if (auto r = fromJson(parsed, g); !r) {
                f.error = r.error();
                f.items = {};
            } else {
                f.items.push_back(std::move(g));
            }
        }
        // False makes the parser discard the finished entry, so the tree never gathers the whole
        // list.
        return false;
    }
    // The start of an entry must be kept as well, or the parser would skip its contents and leave
    // nothing to decode at its end.
    return true;
}

Status ManifestFilesReader::read(const Json& j, Manifest& out) {
    return readManifest(j, out, [&]() -> Status {
        const Json* v = json::field(j, "client_files");
        if (!v || v->is_null()) return {};
        if (!v->is_array())
            return fail(errorf("json: cannot read %s into field %q of type array", json::typeName(*v), "client_files"));
        // The number in the tree picks the list. Its items are moved out below, so each manifest
        // object can be read just once.
        Files& f = lists_.at(v->at(0).get<size_t>());
        if (f.error) return fail(*f.error);
        out.clientFiles = std::move(f.items);
        return {};
    });
}

Result<Manifest> parseManifest(std::string_view text) {
    // The reader outlives the parse, and the lambda passes events to it by reference: read() must
    // find the lists in the same object that filled them.
    ManifestFilesReader files(0, text);
    // Errors of the fields wait until the whole text has parsed, as with the tree.
    auto j = json::parseWhole(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
        return files(depth, event, parsed);
    });
    if (!j) return fail(j.error());
    Manifest m;
    if (auto r = files.read(*j, m); !r) return fail(r.error());
    return m;
}

Status fromJson(const Json& j, NewsItem& out) {
    EF_TRY(json::expectObject(j, "NewsItem"));
    EF_TRY(json::readString(j, "title", out.title));
    EF_TRY(json::readString(j, "date", out.date));
    EF_TRY(json::readString(j, "url", out.url));
    EF_TRY(json::readString(j, "content", out.content));
    EF_TRY(json::readString(j, "image", out.image));
    return {};
}

Status fromJson(const Json& j, LauncherInfo& out) {
    EF_TRY(json::expectObject(j, "LauncherInfo"));
    EF_TRY(json::readString(j, "latest_launcher_version", out.latestLauncherVersion));
    EF_TRY(json::readString(j, "latest_client_version", out.latestClientVersion));
    EF_TRY(json::readString(j, "full_client_zip_url", out.fullClientZipUrl));
    EF_TRY(json::readString(j, "realmlist_content", out.realmlistContent));
    EF_TRY(json::readBool(j, "maintenance_mode", out.maintenanceMode));
    EF_TRY(json::readString(j, "news_banner", out.newsBanner));
    // This field and the next two belong together: FetchLauncherInfo empties all three when the
    // URL does not match the platform.
    EF_TRY(json::readString(j, "launcher_download_url", out.launcherDownloadUrl));
    EF_TRY(json::readString(j, "launcher_sha256", out.launcherSha256));
    EF_TRY(json::readInt64(j, "launcher_download_size", out.launcherDownloadSize));
    return {};
}

Json toJson(const BaseDownload& b) {
    Json j = Json::object();
    j["archive"] = b.archive;
    j["size"] = b.size;
    j["hash"] = b.hash;
    return j;
}

Json toJson(const GameFile& f) {
    Json j = Json::object();
    j["path"] = f.path;
    j["size"] = f.size;
    // Written as text again, in the form in which it was read.
    j["hash"] = f.hash;
    return j;
}

Json toJson(const AddonInfo& a) {
    Json j = Json::object();
    j["name"] = a.name;
    j["description"] = a.description;
    j["version"] = a.version;
    j["path"] = a.path;
    j["folder"] = a.folder;
    // Leaving out an empty list loses nothing, because readList takes a missing key as no items.
    if (!a.folders.empty()) j["folders"] = a.folders;
    if (!a.dependencies.empty()) j["dependencies"] = a.dependencies;
    j["size"] = a.size;
    j["hash"] = a.hash;
    return j;
}

Json toJson(const Manifest& m) {
    Json j = Json::object();
    j["version"] = m.version;
    j["generated_at"] = formatRFC3339(m.generatedAt);
    j["base_download"] = toJson(m.baseDownload);
    // Starting from an explicit array makes a manifest without files write [] and not null; the
    // addons below do the same.
    Json files = Json::array();
    for (const auto& f : m.clientFiles) files.push_back(toJson(f));
    j["client_files"] = std::move(files);
    Json addons = Json::array();
    for (const auto& a : m.addons) addons.push_back(toJson(a));
    j["addons"] = std::move(addons);
    return j;
}

Json toJson(const NewsItem& n) {
    Json j = Json::object();
    j["title"] = n.title;
    j["date"] = n.date;
    j["url"] = n.url;
    j["content"] = n.content;
    j["image"] = n.image;
    return j;
}

// Every key is written even when its value is empty, so download fields that were cleared appear
// as "" and 0.
Json toJson(const LauncherInfo& l) {
    Json j = Json::object();
    j["latest_launcher_version"] = l.latestLauncherVersion;
    j["latest_client_version"] = l.latestClientVersion;
    j["full_client_zip_url"] = l.fullClientZipUrl;
    j["realmlist_content"] = l.realmlistContent;
    j["maintenance_mode"] = l.maintenanceMode;
    j["news_banner"] = l.newsBanner;
    j["launcher_download_url"] = l.launcherDownloadUrl;
    j["launcher_sha256"] = l.launcherSha256;
    j["launcher_download_size"] = l.launcherDownloadSize;
    return j;
}

}  // namespace ef
