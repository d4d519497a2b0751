// Error values: a message, an optional kind with its fields, and an optional wrapped cause.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ef {

enum class ErrorKind {
    None,
    Http,          // status other than the expected one: status, op (the URL)
    Redirect,      // a redirect refused by policy: reason
    HashMismatch,  // a download whose digest differs: expected, actual
    AccessDenied,  // the operating system refused access
    NotFound,      // a file or folder that does not exist
    Cancelled,     // the operation's context was cancelled
    Timeout,       // a time limit passed
    Tls,           // TLS / pin failure
    Exists,        // the target already exists
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
        : message_(std::move(message)), kind_(kind) {}

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }

    // Kind-specific fields.
    int status = 0;            // Http
    std::string op;            // Http: the URL requested
    std::string reason;        // Redirect
    std::string expected;      // HashMismatch
    std::string actual;        // HashMismatch
    int sysErrno = 0;          // the errno behind a system error, when there is one

    // Walks the chain (this error first) and returns the first error of the kind, or nullptr.
    const Error* find(ErrorKind k) const;
    bool is(ErrorKind k) const { return find(k) != nullptr; }

    Error& setCause(Error inner) {
        cause_ = std::make_shared<const Error>(std::move(inner));
        return *this;
    }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::None;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// One argument of errorf: a text, an integer or an error.
using FmtArg = std::variant<std::string_view, long long, const Error*>;

namespace detail {
inline FmtArg toArg(std::string_view s) { return s; }
inline FmtArg toArg(const std::string& s) { return std::string_view(s); }
inline FmtArg toArg(const char* s) { return std::string_view(s); }
template <class I>
    requires std::is_integral_v<I>
FmtArg toArg(I i) { return static_cast<long long>(i); }
inline FmtArg toArg(const Error& e) { return &e; }
Error errorfImpl(std::string_view fmt, const std::vector<FmtArg>& args);
std::string sprintfImpl(std::string_view fmt, const std::vector<FmtArg>& args);
}  // namespace detail

// Formats a message: %s text, %d integer, %v error message, %q quoted text,
// %w error message that is also kept as the wrapped cause (the last %w wins), %% a percent sign.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
    return detail::errorfImpl(fmt, {detail::toArg(args)...});
}

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
    return detail::sprintfImpl(fmt, {detail::toArg(args)...});
}

// Quotes a text the way %q does: double quotes, with backslash, quote and control characters escaped.
std::string quote(std::string_view s);

// Builders for the kinds callers test for.
Error httpError(int status, std::string url);
Error redirectError(std::string reason);
Error hashMismatchError(std::string path, std::string expected, std::string actual);
Error cancelledError(std::string message = "context canceled");

// An error from errno (e.g. "open /x: no such file or directory"), with AccessDenied / NotFound / Exists kinds.
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace ef
