/*
 * Turns JSON text into a tree and takes typed values out of it, reporting failures as results
 * instead of exceptions. Text passes the depth check first and only then reaches nlohmann's
 * parser, whose exceptions are caught and reworded. The field readers share one lookup, which
 * ignores letter case, and assign their output only after the value has passed its type check, so
 * a failed read leaves the caller's default in place. Nothing is kept between calls.
 */
#include "core/json_rules.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace ef::json {

namespace {
// Folds ASCII letters only. Bytes of other letters must match exactly, so an accented capital
// differs from its small form.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// nlohmann's messages start with "[json.exception.xxx] "; keep the readable part.
std::string parserText(const std::exception& e) {
    std::string w = e.what();
    if (w.rfind("[json.exception.", 0) == 0) {
        auto p = w.find("] ");
        if (p != std::string::npos) w = w.substr(p + 2);
    }
    // Empty text and text cut off inside a value give the same message.
    if (w.find("attempting to parse an empty input") != std::string::npos ||
        w.find("unexpected end of input") != std::string::npos)
        return "unexpected end of JSON input";
    return w;
}

// Checks the nesting of arrays and objects outside strings, in one pass before the parser builds anything.
// With `firstOnly`, only the first value (bytes after it are not the reader's business). Malformed text is
// left to the parser's own message.
Status checkDepth(std::string_view text, bool firstOnly) {
    size_t i = 0;
    if (firstOnly) {
        // A value that does not open with a bracket cannot nest, so there is nothing to count.
        // Empty text also passes here and fails in the parser.
        i = text.find_first_not_of(" \t\r\n");
        if (i == std::string_view::npos || (text[i] != '[' && text[i] != '{')) return {};
    }
    int depth = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        // Brackets inside strings must not count: ["[["] has depth 1. An escaped quote does not
        // end the string, because the character after a backslash is skipped.
        if (c == '"') {
            // To the closing quote, escapes included.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            // Counts brackets open at the same moment, not their total: [[],[]] peaks at 2. The
            // 256th open level passes and the 257th fails.
            if (++depth > kMaxDepth) return fail(errorf("json: nesting deeper than %d levels", kMaxDepth));
        } else if (c == ']' || c == '}') {
            // A surplus closing bracket must not take the count below zero, or the same number of
            // later opening brackets would go uncounted.
            if (depth > 0) --depth;
            // The first value is complete here. Going on would let deep nesting in the bytes after
            // it refuse a value that is fine.
            if (firstOnly && depth == 0) return {};
        }
    }
    return {};
}

Error typeError(const Json& v, std::string_view key, std::string_view want) {
    return errorf("json: cannot read %s into field %q of type %s", typeName(v), key, want);
}
}  // namespace

std::string typeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        default: return "value";
    }
}

Result<Json> parseFirst(std::string_view text) {
    if (auto r = checkDepth(text, true); !r) return fail(r.error());
    // Extraction from a stream stops after one value, whereas Json::parse, used by parseWhole,
    // rejects anything but white space behind it.
    std::istringstream in{std::string(text)};
    try {
        Json v;
        in >> v;
        return v;
    } catch (const std::exception& e) {
        return fail(Error(parserText(e)));
    }
}

Result<Json> parseWhole(std::string_view text) {
    if (auto r = checkDepth(text, false); !r) return fail(r.error());
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(Error(parserText(e)));
    }
}

Result<Json> parseWhole(std::string_view text, const Json::parser_callback_t& keep) {
    if (auto r = checkDepth(text, false); !r) return fail(r.error());
    try {
        return Json::parse(text.begin(), text.end(), keep);
    } catch (const std::exception& e) {
        return fail(Error(parserText(e)));
    }
}

const Json* field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    // There is no early exit, so that a later match replaces an earlier one: looking up "id" in
    // {"Id":1,"ID":2} gives 2. The returned pointer refers into `obj` and is good only while that
    // object lives unchanged.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (equalFold(it.key(), key)) found = &it.value();
    }
    return found;
}

Status readString(const Json& obj, std::string_view key, std::string& out) {
    const Json* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(*v, key, "string"));
    out = v->get<std::string>();
    return {};
}

Result<int64_t> toInt64(const Json& v, std::string_view what) {
    // is_number_integer is also true for unsigned values, hence the second test. The parser stores
    // numbers without a minus sign as unsigned, so -5 is taken here and 5 by the next branch.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // 9223372036854775807 still fits. One more is refused, since the cast would turn it into a
        // negative number.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        return fail(errorf("json: cannot read number %s into field %q of type int64", v.dump(), what));
    }
    // Any number written with a fraction or an exponent is a float to the parser, so 1.0 and 1e3
    // are refused too, although their values are whole.
    if (v.is_number_float())
        return fail(errorf("json: cannot read number %s into field %q of type int64", v.dump(), what));
    return fail(typeError(v, what, "int64"));
}

Status readInt64(const Json& obj, std::string_view key, int64_t& out) {
    const Json* v = field(obj, key);
    if (!v || v->is_null()) return {};
    auto r = toInt64(*v, key);
    if (!r) return fail(r.error());
    out = *r;
    return {};
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
    const Json* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
    out = v->get<bool>();
    return {};
}

Status readTime(const Json& obj, std::string_view key, Time& out) {
    const Json* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(*v, key, "time"));
    // A string that is no valid time fails with the time parser's own message, which quotes the
    // text but does not name the field.
    auto t = parseRFC3339(v->get<std::string>());
    if (!t) return fail(t.error());
    out = *t;
    return {};
}

Status expectObject(const Json& v, std::string_view what) {
    if (v.is_object() || v.is_null()) return {};
    return fail(errorf("json: cannot read %s into %s", typeName(v), what));
}

std::string dump(const Json& v) {
    // The indent of -1 selects the one-line form. Without the `replace` handler, nlohmann throws
    // on invalid UTF-8, and this function has no way to report that.
    std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    // '<', '>' and '&' can only occur inside strings, so a plain replacement is exact.
    std::string out;
    // A first estimate only: each escaped character grows from one byte to six.
    out.reserve(s.size());
    for (char c : s) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

}  // namespace ef::json
