// Pieces of the transport shared between its source files.
#pragma once

#include <string>

#include "core/error.h"

namespace ef::net {

// The absolute URL that a Location header names, relative to the URL that answered with it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location);

}  // namespace ef::net
