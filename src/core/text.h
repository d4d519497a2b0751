// Small text routines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ef::text {

// Removes white space as Unicode defines it (UTF-8) from both ends.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);  // ASCII letters only
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);

// Splits at runs of white space as Unicode defines it; empty pieces are dropped.
std::vector<std::string> fields(std::string_view s);

}  // namespace ef::text
