/*
 * Finds a packaged page file by its exact path with a binary search, which relies on pageFiles()
 * being sorted by path.
 */
#include "shell/embedded.h"

#include <algorithm>

namespace ef {

const EmbeddedFile* findPageFile(std::string_view path) {
    auto files = pageFiles();
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace ef
