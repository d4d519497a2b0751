// File helpers of the publishing tools: SHA-256 in one streaming pass, copies that hash as they go,
// ZIP archives written with libzip that hash (and optionally copy) each file in the same single read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace ef::tools {

struct FileDigest {
    std::string sha256;  // 64 lower-case hex digits
    int64_t size = 0;
};

Result<FileDigest> sha256File(const std::string& path);
std::string sha256Hex(std::string_view data);
// Copies src to dst (through a temporary file in dst's folder, renamed at the end) and hashes on the way.
Result<FileDigest> copyFileHashed(const std::string& src, const std::string& dst);

struct ZipInput {
    std::string source;  // file on disk
    std::string name;    // entry name, "/"-separated
    std::string teeTo;   // when set, the bytes read are also written to this file
};

struct ZipOptions {
    int level = 6;                      // deflate level 1..9
    std::vector<std::string> dirs;      // directory entries to add ("a/", "a/b/")
};

// Writes the archive (replacing it) and returns each input's digest, in input order. Files whose names end
// in an already-compressed format are stored rather than deflated.
Result<std::vector<FileDigest>> writeZip(const std::string& archive, const std::vector<ZipInput>& files,
                                          const ZipOptions& opts);

// Zips folders: every file below each `dir`, each entry named `prefix` + "/" + its relative path (no prefix
// when empty). Returns the archive's digest.
struct ZipFolder {
    std::string dir;
    std::string prefix;
};
Result<FileDigest> zipFolders(const std::vector<ZipFolder>& folders, const std::string& archive, int level = 6);

// The distinct top-level folder names of a ZIP archive, in order of first appearance.
Result<std::vector<std::string>> zipTopFolders(const std::string& archive);

// Lists the regular files below a folder as sorted "/"-separated relative paths (and the folders in
// `dirs` when given). Symbolic links and special files are refused with an error that names them.
Result<std::vector<std::string>> listTree(const std::string& root, std::vector<std::string>* dirs = nullptr);

// UTF-8 path text on every system (on Windows the C++ library would read plain strings in the 8-bit code page).
std::string joinPath(const std::string& dir, const std::string& rel);
std::string fileNameOf(const std::string& path);
std::string parentOf(const std::string& path);

}  // namespace ef::tools
