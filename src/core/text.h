// Small text routines.
#pragma once

#include <string>
#include <string_view>

namespace ef::text {

// Removes white space as Unicode defines it (UTF-8) from both ends.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);  // ASCII letters only
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);

}  // namespace ef::text
