#include "content/documents.h"

namespace ef {

namespace {
#define EF_TRY(expr)                     \
    do {                                 \
        if (auto r_ = (expr); !r_) return r_; \
    } while (0)

template <class T>
Status readList(const Json& obj, std::string_view key, std::vector<T>& out) {
    const Json* v = json::field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(errorf("json: cannot read %s into field %q of type array", json::typeName(*v), key));
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& e : *v) {
        T item{};
        if constexpr (std::is_same_v<T, std::string>) {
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

Status fromJson(const Json& j, Manifest& out) {
    EF_TRY(json::expectObject(j, "Manifest"));
    EF_TRY(json::readString(j, "version", out.version));
    EF_TRY(json::readTime(j, "generated_at", out.generatedAt));
    EF_TRY(readObject(j, "base_download", out.baseDownload));
    EF_TRY(readList(j, "client_files", out.clientFiles));
    EF_TRY(readList(j, "addons", out.addons));
    return {};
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
