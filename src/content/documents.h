// The content server's documents: the signed client manifest, the news feed and the launcher information.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_rules.h"
#include "core/timefmt.h"

namespace ef {

struct BaseDownload {
    std::string archive;
    int64_t size = 0;
    std::string hash;
};

// A file's expected SHA-256 as the manifest gives it. Manifests list up to hundreds of thousands of files,
// so the usual text (64 lower-case hex digits) is held as its 32 bytes; any other text (upper case, white
// space, another length) is kept as it was. Either way text() gives back exactly what was read.
class FileDigest {
public:
    FileDigest() = default;
    FileDigest(std::string_view text) { assign(text); }
    FileDigest(const std::string& text) { assign(text); }
    FileDigest(const char* text) { assign(text ? std::string_view(text) : std::string_view()); }
    FileDigest(const FileDigest& o) { *this = o; }
    FileDigest(FileDigest&&) noexcept = default;
    FileDigest& operator=(const FileDigest& o);
    FileDigest& operator=(FileDigest&&) noexcept = default;

    bool empty() const { return kind_ == Kind::Empty; }
    std::string text() const;
    operator std::string() const { return text(); }
    // Whether a digest computed as 64 lower-case hex digits is this one, once this text is trimmed of white
    // space and lower-cased.
    bool matches(std::string_view lowerHex) const;

    friend bool operator==(const FileDigest& a, std::string_view b) { return a.equalsText(b); }
    friend bool operator==(const FileDigest& a, const std::string& b) { return a.equalsText(b); }
    friend bool operator==(const FileDigest& a, const char* b) { return a.equalsText(b ? b : ""); }
    friend bool operator==(const FileDigest& a, const FileDigest& b) { return a.text() == b.text(); }
    friend std::ostream& operator<<(std::ostream& os, const FileDigest& d);

private:
    enum class Kind : unsigned char { Empty, Raw, Other };
    void assign(std::string_view text);
    bool equalsText(std::string_view b) const;
    std::array<unsigned char, 32> raw_{};
    std::unique_ptr<std::string> other_;  // Kind::Other only
    Kind kind_ = Kind::Empty;
};

struct GameFile {
    std::string path;
    int64_t size = 0;
    FileDigest hash;
};

struct AddonInfo {
    std::string name;
    std::string description;
    std::string version;
    std::string path;
    std::string folder;
    std::vector<std::string> folders;       // left out when empty
    std::vector<std::string> dependencies;  // left out when empty
    int64_t size = 0;
    std::string hash;
};

struct Manifest {
    std::string version;
    Time generatedAt = Time::zero();
    BaseDownload baseDownload;
    std::vector<GameFile> clientFiles;
    std::vector<AddonInfo> addons;
};

struct NewsItem {
    std::string title;
    std::string date;
    std::string url;
    std::string content;
    std::string image;
};

struct LauncherInfo {
    std::string latestLauncherVersion;
    std::string latestClientVersion;
    std::string fullClientZipUrl;
    std::string realmlistContent;
    bool maintenanceMode = false;
    std::string newsBanner;
    std::string launcherDownloadUrl;
    std::string launcherSha256;
    int64_t launcherDownloadSize = 0;
};

// Reading by the lenient rules (keys without regard to case, unknown keys ignored, null/missing empty,
// wrong types and non-integer numbers fail the whole value).
Status fromJson(const Json& j, Manifest& out);
Status fromJson(const Json& j, GameFile& out);
Status fromJson(const Json& j, AddonInfo& out);
Status fromJson(const Json& j, BaseDownload& out);
Status fromJson(const Json& j, NewsItem& out);
Status fromJson(const Json& j, LauncherInfo& out);
// The manifest straight from its text, by the same rules as parseWhole + fromJson, without building a tree
// of its files: each entry of "client_files" becomes a GameFile as soon as it has been read.
Result<Manifest> parseManifest(std::string_view text);

// The parse callback behind parseManifest, for manifest objects that sit deeper in a text (an argument
// list, say). Every array under a "client_files" key of such an object is read entry by entry; the tree
// keeps in its place a one-number array naming the list, so only read() can make sense of those objects.
class ManifestFilesReader {
public:
    // `depth`: how deep the manifest objects lie in the text (0 for the whole text); `text` sizes the
    // first list.
    ManifestFilesReader(int depth, std::string_view text);
    // For json::parseWhole; call it only with the events that belong inside a manifest object.
    bool operator()(int depth, Json::parse_event_t event, Json& parsed);
    // fromJson for a manifest object of the tree that was parsed with this reader; takes its list.
    Status read(const Json& j, Manifest& out);

private:
    struct Files {
        std::vector<GameFile> items;
        std::optional<Error> error;
    };
    int depth_;
    size_t hint_;
    std::vector<Files> lists_;
    bool filesKey_ = false;  // the current key of the manifest object is "client_files"
    bool inFiles_ = false;   // reading the entries of lists_.back()
};

// Writing with the documents' keys in field order.
Json toJson(const Manifest& m);
Json toJson(const GameFile& f);
Json toJson(const AddonInfo& a);
Json toJson(const BaseDownload& b);
Json toJson(const NewsItem& n);
Json toJson(const LauncherInfo& l);

// The content server's https origin (contentOrigin), without a trailing slash. Builds with test hooks serve it
// on the port in EF_TEST_CONTENT_PORT when that is set (the page follows: see the shell).
std::string contentOrigin();
// `origin` on another port of the same host; nothing when the port is no number from 1 to 65535.
std::optional<std::string> originWithPort(std::string_view origin, std::string_view port);
// Test builds only: points the fetchers at another origin (nullopt restores the built-in one).
void setContentOriginForTests(std::optional<std::string> origin);

// The signed manifest: fetched with its signature, verified over the bytes as received, then decoded.
// No manifest is returned unless its signature is valid.
Result<Manifest> FetchRemoteManifest();
// The news feed; null or an empty array give an empty list.
Result<std::vector<NewsItem>> FetchNews();
// The launcher information; the download fields are emptied unless the URL names a build for this platform.
Result<LauncherInfo> FetchLauncherInfo();
// Whether the file name of the URL's path carries the platform marker (ef::build::kLauncherMarker),
// in any letter case.
bool launcherInfoMatchesPlatform(std::string_view url);

}  // namespace ef
