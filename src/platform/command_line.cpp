#include "platform/child_process.h"

namespace ef::platform {

namespace {
// Quotes one argument for the C runtime's parser: backslashes are literal except before a quote, where
// each one must be doubled, and a quote inside is written as \".
void appendArg(std::string& out, const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
        out += a;
        return;
    }
    out += '"';
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') out.append(slashes * 2 + 1, '\\');
        else out.append(slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
}
}  // namespace

std::string windowsCommandLine(const std::string& exe, const std::vector<std::string>& args) {
    std::string out;
    // The program name ends at the next quote when quoted, so it is quoted whole and never escaped
    // (a Windows path cannot hold a quote).
    if (exe.find_first_of(" \t") != std::string::npos || exe.empty()) out += '"' + exe + '"';
    else out += exe;
    for (const auto& a : args) {
        out += ' ';
        appendArg(out, a);
    }
    return out;
}

}  // namespace ef::platform
