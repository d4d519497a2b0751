// The table of bound methods: each is registered by name with its argument types. A call names the method
// and passes a JSON array of arguments; the answer is the JSON result or the error's message text alone.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "content/documents.h"
#include "core/error.h"
#include "core/json_rules.h"

namespace ef {

struct BridgeAnswer {
    bool ok = false;
    // ok: the result as JSON text ("" for a method without result); otherwise the rejection text.
    std::string value;
};

namespace bridge_detail {

template <class T>
struct ArgOf;

template <>
struct ArgOf<std::string> {
    static constexpr const char* name = "text";
    static std::optional<std::string> from(const Json& j) {
        // The page's missing values arrive as null: for a text that is the empty text.
        if (j.is_null()) return std::string();
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }
};

template <>
struct ArgOf<int64_t> {
    static constexpr const char* name = "integer";
    static std::optional<int64_t> from(const Json& j) {
        if (j.is_number_integer() || j.is_number_unsigned()) {
            auto r = json::toInt64(j, "argument");
            if (!r) return std::nullopt;
            return *r;
        }
        // Page numbers are doubles; accept one that holds an exact 64-bit integer.
        if (j.is_number_float()) {
            double d = j.get<double>();
            if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 && static_cast<double>(static_cast<int64_t>(d)) == d)
                return static_cast<int64_t>(d);
        }
        return std::nullopt;
    }
};

template <>
struct ArgOf<bool> {
    static constexpr const char* name = "flag";
    static std::optional<bool> from(const Json& j) {
        if (!j.is_boolean()) return std::nullopt;
        return j.get<bool>();
    }
};

// Records of the documents: read by the documents' own rules.
template <class T>
    requires requires(const Json& j, T& t) { fromJson(j, t); }
struct ArgOf<T> {
    static constexpr const char* name = "record";
    static std::optional<T> from(const Json& j) {
        T t{};
        if (j.is_null()) return t;
        if (!j.is_object()) return std::nullopt;
        if (!fromJson(j, t)) return std::nullopt;
        return t;
    }
};

// A record that may be missing: null is none at all, which the method tells apart from an empty record.
template <class T>
    requires requires(const Json& j, T& t) { fromJson(j, t); }
struct ArgOf<std::optional<T>> {
    static constexpr const char* name = "record";
    static std::optional<std::optional<T>> from(const Json& j) {
        if (j.is_null()) return std::optional<T>();
        auto t = ArgOf<T>::from(j);
        if (!t) return std::nullopt;
        return std::optional<T>(std::move(*t));
    }
};

// A manifest argument of a call whose arguments were parsed with a ManifestFilesReader: its file list is
// in the reader, not in the tree.
inline std::optional<Manifest> manifestFrom(const Json& j, ManifestFilesReader& files) {
    Manifest m{};
    if (j.is_null()) return m;
    if (!j.is_object()) return std::nullopt;
    if (!files.read(j, m)) return std::nullopt;
    return m;
}

template <class A>
inline constexpr bool kIsManifest = std::is_same_v<A, Manifest> || std::is_same_v<A, std::optional<Manifest>>;

template <class A>
std::optional<A> argFrom(const Json& j, ManifestFilesReader* files) {
    if constexpr (std::is_same_v<A, Manifest>) {
        if (files) return manifestFrom(j, *files);
    } else if constexpr (std::is_same_v<A, std::optional<Manifest>>) {
        if (files) {
            if (j.is_null()) return std::optional<Manifest>();
            auto m = manifestFrom(j, *files);
            if (!m) return std::nullopt;
            return std::optional<Manifest>(std::move(*m));
        }
    }
    return ArgOf<A>::from(j);
}

inline Json toResult(const std::string& s) { return s; }
inline Json toResult(int64_t v) { return v; }
inline Json toResult(uint64_t v) { return v; }
inline Json toResult(bool v) { return v; }
inline Json toResult(double v) { return v; }
template <class T>
    requires requires(const T& t) { toJson(t); }
Json toResult(const T& t) {
    return toJson(t);
}
template <class T>
Json toResult(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(toResult(e));
    return a;
}
// A list or record that may be missing: null.
template <class T>
Json toResult(const std::optional<T>& v) {
    if (!v) return nullptr;
    return toResult(*v);
}

template <class R>
BridgeAnswer answer(R&& r) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, Status>) {
        if (!r) return {false, r.error().message()};
        return {true, ""};
    } else if constexpr (requires { typename T::error_type; }) {
        if (!r) return {false, r.error().message()};
        return {true, json::dump(toResult(*r))};
    } else {
        return {true, json::dump(toResult(r))};
    }
}

}  // namespace bridge_detail

class Bridge {
public:
    // `files` is set when the arguments were parsed with it (see Method::manifestArgs).
    using Handler = std::function<BridgeAnswer(const Json& args, ManifestFilesReader* files)>;

    // Registers a method with its argument types; the types are checked before `fn` runs.
    template <class R, class... A, class F>
    void bind(const std::string& name, F callable) {
        std::function<R(A...)> fn = std::move(callable);
        constexpr size_t n = sizeof...(A);
        Method& m = methods_[name];
        m.manifestArgs = {bridge_detail::kIsManifest<A>...};
        m.handler = [name, fn = std::move(fn)](const Json& args, ManifestFilesReader* files) -> BridgeAnswer {
            if (!args.is_array() || args.size() != n)
                return {false, ef::sprintf("%s expects %d argument(s), got %d", name, static_cast<long long>(n),
                                           static_cast<long long>(args.is_array() ? args.size() : 0))};
            return invoke<R, A...>(name, fn, args, files, std::index_sequence_for<A...>{});
        };
    }

    // Convenience for member functions of an object that outlives the bridge.
    template <class C, class R, class... A>
    void bind(const std::string& name, C* obj, R (C::*m)(A...)) {
        bind<R, std::decay_t<A>...>(name, [obj, m](std::decay_t<A>... a) -> R { return (obj->*m)(std::move(a)...); });
    }

    // Calls a method with a JSON array of arguments given as text.
    BridgeAnswer call(std::string_view name, std::string_view argsJson) const;
    BridgeAnswer callJson(std::string_view name, const Json& args) const;
    bool has(std::string_view name) const { return methods_.count(std::string(name)) != 0; }
    std::vector<std::string> names() const;

private:
    template <class R, class... A, size_t... I>
    static BridgeAnswer invoke(const std::string& name, const std::function<R(A...)>& fn, const Json& args,
                               ManifestFilesReader* files, std::index_sequence<I...>) {
        std::tuple<std::optional<A>...> conv{bridge_detail::argFrom<A>(args[I], files)...};
        std::string bad;
        (void)std::initializer_list<int>{(std::get<I>(conv) || !bad.empty()
                                              ? 0
                                              : (bad = ef::sprintf("argument %d of %s must be %s",
                                                                   static_cast<long long>(I + 1), name,
                                                                   bridge_detail::ArgOf<A>::name),
                                                 0))...};
        if (!bad.empty()) return {false, bad};
        if constexpr (std::is_void_v<R>) {
            fn(std::move(*std::get<I>(conv))...);
            return {true, ""};
        } else {
            return bridge_detail::answer(fn(std::move(*std::get<I>(conv))...));
        }
    }

    struct Method {
        Handler handler;
        // Which arguments are manifests: their file lists are read as the text is parsed, since a manifest
        // of many files would otherwise be a large tree first.
        std::vector<bool> manifestArgs;
    };
    static BridgeAnswer run(const Method& m, const Json& args, ManifestFilesReader* files, std::string_view name);
    std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace ef
