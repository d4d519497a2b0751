// Command-line plumbing shared by the tools: options, password input, secret key loading.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/minisign.h"
#include "core/error.h"

namespace ef::tools {

// Exit codes of the tools.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the work failed
inline constexpr int kExitUsage = 2;    // the command line was wrong

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> flags;

    // Options are "--name value" or "--name=value" for names in `valued`, "--name" for names in `boolean`.
    static Result<Args> parse(const std::vector<std::string>& argv, const std::set<std::string>& valued,
                              const std::set<std::string>& boolean);
    std::string get(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> all(const std::string& name) const;
    bool has(const std::string& name) const { return flags.count(name) || values.count(name); }
};

// A password from a file (first line), from the environment variable, or typed at the terminal.
Result<std::string> readPassword(const std::string& passwordFile, const char* envName, const std::string& prompt,
                                 bool confirm);

// Loads a Minisign secret key file, asking for its password only when the key is encrypted.
Result<minisign::SecretKey> loadSecretKey(const std::string& path, const std::string& passwordFile);

}  // namespace ef::tools
