/*
 * Builds the program's error values and their texts. errorf and sprintf share one formatter,
 * render, which also reports the error to be kept as the cause. The builders for particular kinds
 * fill in the fields that callers read, and Error::find later walks the chain of causes to look
 * for a kind.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace ef {

const Error* Error::find(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->kind() == k) return e;
    }
    return nullptr;
}

// A tab becomes \t and byte 0x1f becomes \x1f. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays readable.
std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace detail {

namespace {
// The argument's type decides how it is written; of the verbs only %q and %w change anything. "%s:
// %d" with "a" and 5 gives "a: 5". A verb without an argument shows as "%!d(MISSING)", and surplus
// arguments are ignored.
std::string render(std::string_view fmt, const std::vector<FmtArg>& args, const Error** wrapped) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A lone percent sign at the end of the format is copied as it is.
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = args[next++];
        if (auto* s = std::get_if<std::string_view>(&a)) {
            out += verb == 'q' ? quote(*s) : std::string(*s);
        } else if (auto* n = std::get_if<long long>(&a)) {
            out += std::to_string(*n);
        } else if (auto* e = std::get_if<const Error*>(&a)) {
            out += (*e)->message();
            if (verb == 'w' && wrapped) *wrapped = *e;
        }
    }
    return out;
}
}  // namespace

Error errorfImpl(std::string_view fmt, const std::vector<FmtArg>& args) {
    const Error* wrapped = nullptr;
    Error e(render(fmt, args, &wrapped));
    // `wrapped` points at the caller's own error, so setCause stores a copy that can outlive it.
    if (wrapped) e.setCause(*wrapped);
    return e;
}

std::string sprintfImpl(std::string_view fmt, const std::vector<FmtArg>& args) {
    return render(fmt, args, nullptr);
}

}  // namespace detail

Error httpError(int status, std::string url) {
    Error e(ef::sprintf("HTTP %d from %s", status, url), ErrorKind::Http);
    e.status = status;
    e.op = std::move(url);
    return e;
}

Error redirectError(std::string reason) {
    Error e(reason, ErrorKind::Redirect);
    // The message took a copy above, so the text can be moved only now.
    e.reason = std::move(reason);
    return e;
}

Error hashMismatchError(std::string path, std::string expected, std::string actual) {
    // The message is built before the digests are moved into their fields.
    Error e(ef::sprintf("hash mismatch for %s: expected %s, got %s", path, expected, actual),
            ErrorKind::HashMismatch);
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
}

Error cancelledError(std::string message) { return Error(std::move(message), ErrorKind::Cancelled); }

Error sysError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    // "No such file or directory" becomes "no such file or directory", while a reason opening with
    // two capitals stays as it is.
    std::string reason = std::strerror(err);
    // Messages start in lower case, like the rest of the system's texts.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    text += reason;
    ErrorKind k = ErrorKind::None;
    // ENOTDIR counts as not found because a parent in the path is no folder. Other codes keep kind
    // None and can be told apart by sysErrno.
    if (err == EACCES || err == EPERM) k = ErrorKind::AccessDenied;
    else if (err == ENOENT || err == ENOTDIR) k = ErrorKind::NotFound;
    else if (err == EEXIST || err == ENOTEMPTY) k = ErrorKind::Exists;
    Error e(text, k);
    e.sysErrno = err;
    return e;
}

}  // namespace ef
