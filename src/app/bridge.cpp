/*
 * Turns a method name and a JSON text into a call of the registered handler. Calls without a
 * manifest argument are parsed into a tree and go through callJson; the others are parsed with a
 * reader that takes in the manifest's files on the way. Both paths end in run, which makes
 * exceptions into rejections.
 */
#include "app/bridge.h"

#include <algorithm>

namespace ef {

BridgeAnswer Bridge::call(std::string_view name, std::string_view argsJson) const {
    const std::string_view text = argsJson.empty() ? std::string_view("[]") : argsJson;
    auto it = methods_.find(name);
    const std::vector<bool>* manifests = it == methods_.end() ? nullptr : &it->second.manifestArgs;
    // An unknown name takes this path too: its text is parsed first, then callJson rejects the
    // name.
    if (!manifests || std::find(manifests->begin(), manifests->end(), true) == manifests->end()) {
        auto parsed = json::parseWhole(text);
        if (!parsed) return {false, ef::sprintf("arguments of %s are not valid JSON: %s", name, parsed.error().message())};
        return callJson(name, *parsed);
    }
    // The arguments are the items of the top array (depth 1); an object in a manifest's place is read by
    // the reader, everything else as usual.
    ManifestFilesReader files(1, text);
    // Index of the top-level argument being parsed. For ["dir", {...}] the text ends at depth 1
    // and moves it to 1, so the object is then checked against manifestArgs[1].
    size_t arg = 0;
    bool inManifest = false;
    auto parsed = json::parseWhole(text, [&](int depth, Json::parse_event_t event, Json& value) {
        using E = Json::parse_event_t;
        // The bound check matters because the argument count is verified only later, in the
        // handler.
        if (depth == 1 && event == E::object_start) inManifest = arg < manifests->size() && (*manifests)[arg];
        bool keep = inManifest && depth >= 2 ? files(depth, event, value) : true;
        // Only a finished item of the top array counts; nested values lie deeper, and the array's
        // own end is at depth 0.
        if (depth == 1 && (event == E::object_end || event == E::array_end || event == E::value)) {
            ++arg;
            inManifest = false;
        }
        return keep;
    });
    if (!parsed) return {false, ef::sprintf("arguments of %s are not valid JSON: %s", name, parsed.error().message())};
    return run(it->second, *parsed, &files, name);
}

BridgeAnswer Bridge::callJson(std::string_view name, const Json& args) const {
    auto it = methods_.find(name);
    if (it == methods_.end()) return {false, ef::sprintf("no bound method named %q", name)};
    return run(it->second, args, nullptr, name);
}

BridgeAnswer Bridge::run(const Method& m, const Json& args, ManifestFilesReader* files, std::string_view name) {
    try {
        return m.handler(args, files);
    } catch (const std::exception& e) {
        // No exception crosses the bridge: it becomes the call's rejection.
        return {false, ef::sprintf("%s failed: %s", name, e.what())};
    }
}

std::vector<std::string> Bridge::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (const auto& [k, v] : methods_) out.push_back(k);
    return out;
}

}  // namespace ef
