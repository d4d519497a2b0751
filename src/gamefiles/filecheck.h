// Which client files on disk differ from the signed manifest.
#pragma once

#include <string>
#include <vector>

#include "content/documents.h"
#include "core/error.h"

namespace ef {

// SHA-256 of the whole file as 64 lower-case hex digits, streamed in fixed-size blocks.
Result<std::string> calculateLocalHash(const std::string& path);

// The entries of "client_files" that are missing or differ on disk, unchanged and in the manifest's order.
// A lookup that fails other than "does not exist" ends the check with that error. Files whose size matches
// and whose entry gives a hash are hashed two at a time; the outcome is the same as one after another.
Result<std::vector<GameFile>> checkFiles(const std::string& installDir, const Manifest* manifest);

// Trims surrounding white space and lower-cases: how expected digests are compared.
std::string normaliseHash(std::string_view hash);

}  // namespace ef
