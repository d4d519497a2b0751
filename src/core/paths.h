// Path helpers that follow Windows rules on every platform and work on text alone.
// Both '/' and '\' separate elements everywhere; results use the platform's own separator
// ('\' on Windows, '/' elsewhere) so that they can be handed to the file system as they are.
#pragma once

#include <string>
#include <string_view>

namespace ef::winpath {

#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

bool isSeparator(char c);
// The leading drive ("C:") or share ("\\server\share"), empty otherwise.
std::string volumeName(std::string_view p);
std::string clean(std::string_view p);
std::string join(std::initializer_list<std::string_view> parts);
std::string base(std::string_view p);
std::string parent(std::string_view p);
bool isAbs(std::string_view p);
// Whether a name is made only of dots and spaces ("..", "...", " ", ".. "). Windows drops a name's trailing dots
// and spaces, so such a name leaves nothing, "." or "..": it can never name an entry of its own in a folder.
bool isDotsAndSpaces(std::string_view name);

}  // namespace ef::winpath
