// Files carried inside the executable: the packaged page and the application icon.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ef {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/..."
    std::string_view data;
};

// Every file of the page's dist folder, sorted by path.
std::span<const EmbeddedFile> pageFiles();
// The page file at `path`, or nullptr.
const EmbeddedFile* findPageFile(std::string_view path);

// The application icon: the 256 × 256 PNG, and the Windows icon file with all seven sizes.
std::string_view appIconPng256();
std::string_view appIconIco();

}  // namespace ef
