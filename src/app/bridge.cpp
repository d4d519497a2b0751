#include "app/bridge.h"

namespace ef {

BridgeAnswer Bridge::call(std::string_view name, std::string_view argsJson) const {
    auto parsed = json::parseWhole(argsJson.empty() ? std::string_view("[]") : argsJson);
    if (!parsed) return {false, ef::sprintf("arguments of %s are not valid JSON: %s", name, parsed.error().message())};
    return callJson(name, *parsed);
}

BridgeAnswer Bridge::callJson(std::string_view name, const Json& args) const {
    auto it = methods_.find(name);
    if (it == methods_.end()) return {false, ef::sprintf("no bound method named %q", name)};
    try {
        return it->second(args);
    } catch (const std::exception& e) {
        // No exception crosses the bridge: it becomes the call's rejection.
        return {false, ef::sprintf("%s failed: %s", name, e.what())};
    }
}

std::vector<std::string> Bridge::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : methods_) out.push_back(k);
    return out;
}

}  // namespace ef
