// Procedural artwork for the demo content: layered mountain landscapes under a dusk sky, seeded by a name,
// written as JPEG. Used for the sign-in wallpapers and the news pictures.
#pragma once

#include <string>

#include "core/error.h"

namespace ef::demo {

Status writeLandscapeJpeg(const std::string& path, const std::string& seed, int width, int height, int quality = 82);

}  // namespace ef::demo
