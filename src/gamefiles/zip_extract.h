// Unpacking a ZIP archive into a folder, with containment checks, CRC-32 checks, cancellation between
// entries and "extract-progress" events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/shell_context.h"

namespace ef {

struct ZipEntryInfo {
    std::string name;
    bool isDir = false;
    uint64_t size = 0;  // declared uncompressed size
    uint16_t method = 0;  // compression method (0 stored, 8 deflated)
};

// Sum of the declared sizes of the file entries, saturating at INT64_MAX.
int64_t extractTotalSize(const std::vector<ZipEntryInfo>& entries);

// Whether `target` lies in `dest` (or is `dest`), compared on cleaned paths, byte for byte.
bool withinDestination(const std::string& dest, const std::string& target);

// The error to return when an operation's context has ended ("cancelled by user" after a cancel).
Error operationEndError(const Context& c);

// The working body of ExtractZip. `sink` may be null (no events).
Status extractZip(const Context& ctx, const std::shared_ptr<EventSink>& sink, const std::string& archive,
                  const std::string& dest);

}  // namespace ef
