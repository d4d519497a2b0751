// The JSON reading rules (lenient keys, strict types) and the compact writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/timefmt.h"

namespace ef {

// Object members keep their document order, which the writer relies on for field order.
using Json = nlohmann::ordered_json;

namespace json {

// The deepest nesting of arrays and objects a document may have. Trees are copied, compared and written out
// by recursion, so a deeper one (100,000 brackets fit in 200 KB) would overflow a task's stack; no document
// the launcher reads comes near it.
inline constexpr int kMaxDepth = 256;

// The readers below refuse a document nested deeper than kMaxDepth with "json: nesting deeper than 256 levels",
// before a tree is built.

// Reads one JSON value from the front of the text; bytes after it are not looked at.
Result<Json> parseFirst(std::string_view text);
// The whole text must be one value (white space may follow it).
Result<Json> parseWhole(std::string_view text);
// The same, with nlohmann's parse callback deciding which values the tree keeps (and free to change them).
Result<Json> parseWhole(std::string_view text, const Json::parser_callback_t& keep);

// The member whose key equals `key` without regard to letter case; when several match, the last one
// in the document wins. nullptr when absent.
const Json* field(const Json& obj, std::string_view key);

// Readers for one field of an object. A missing key or a null value leaves `out` unchanged and succeeds;
// a value of the wrong JSON type fails (integers also fail on fractions and values outside 64 bits).
Status readString(const Json& obj, std::string_view key, std::string& out);
Status readInt64(const Json& obj, std::string_view key, int64_t& out);
Status readBool(const Json& obj, std::string_view key, bool& out);
Status readTime(const Json& obj, std::string_view key, Time& out);
// A value (not a member) as a strict 64-bit integer.
Result<int64_t> toInt64(const Json& v, std::string_view what);
// Fails unless the value is an object (null is accepted as "nothing").
Status expectObject(const Json& v, std::string_view what);

// Compact text: no white space, members in insertion order, no final line break,
// '<' '>' '&' written as \u003c \u003e \u0026. Invalid UTF-8 becomes U+FFFD.
std::string dump(const Json& v);

// The type name used in messages ("string", "number", ...).
std::string typeName(const Json& v);

}  // namespace json
}  // namespace ef
