/*
 * Turns the argument vector into positional words, flags and named values, and obtains the
 * password and secret key a tool works with. Args::parse is told which names exist, so an unknown
 * option or a missing value ends in an error instead of a guess. loadSecretKey reads the key text,
 * asks minisign whether it is encrypted, and calls readPassword only if it is. readPassword in
 * turn reaches promptHidden only when neither a file nor the environment supplies the password.
 */
#include "common/cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include "core/fsutil.h"

namespace ef::tools {

Result<Args> Args::parse(const std::vector<std::string>& argv, const std::set<std::string>& valued,
                         const std::set<std::string>& boolean) {
    Args a;
    bool onlyPositional = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& s = argv[i];
        // An empty argument and a lone "-" count as positional. After "--" everything does, so "--
        // --x" yields the positional "--x".
        if (onlyPositional || s.size() < 2 || s[0] != '-' || s == "-") {
            a.positional.push_back(s);
            continue;
        }
        if (s == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = s.substr(s[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        // The split is at the first '=', so "--key=a=b" gives the name "key" and the value "a=b".
        // "--key=" sets an empty value, which still counts as given, so the next argument is not
        // consumed.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (boolean.count(name)) {
            if (value) return fail(errorf("option --%s takes no value", name));
            a.flags.insert(name);
        } else if (valued.count(name)) {
            if (!value) {
                if (i + 1 >= argv.size()) return fail(errorf("option --%s needs a value", name));
                // The next argument is taken whatever it looks like, even with a leading dash; the
                // extra ++i keeps the loop from parsing it again.
                value = argv[++i];
            }
            a.values[name].push_back(*value);
        } else {
            return fail(errorf("unknown option %s", s));
        }
    }
    return a;
}

// When an option is repeated the last value wins; all() returns the whole series in command-line
// order.
std::string Args::get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::all(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

namespace {
Result<std::string> promptHidden(const std::string& prompt) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
#ifdef _WIN32
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD old = 0;
    bool tty = ::GetConsoleMode(in, &old) != 0;
    if (tty) ::SetConsoleMode(in, old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
#else
    termios old{};
    bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
#endif
    std::string line;
    // Echo is restored below before the result is checked, so a failed read does not leave the
    // terminal silent.
    bool ok = static_cast<bool>(std::getline(std::cin, line));
#ifdef _WIN32
    if (tty) ::SetConsoleMode(in, old);
#else
    if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
#endif
    std::fprintf(stderr, "\n");
    if (!ok) return fail(Error("no password given"));
    return line;
}
}  // namespace

Result<std::string> readPassword(const std::string& passwordFile, const char* envName, const std::string& prompt,
                                 bool confirm) {
    // A named file is decisive: a read error is returned, and an empty first line gives an empty
    // password, without trying the other sources.
    if (!passwordFile.empty()) {
        auto text = fs::readFile(passwordFile);
        if (!text) return fail(text.error());
        std::string line = text->substr(0, text->find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // A variable that is set but empty is treated as unset.
    if (const char* env = std::getenv(envName); env && *env) return std::string(env);
#ifdef _WIN32
    if (!::_isatty(::_fileno(stdin)))
#else
    if (!::isatty(STDIN_FILENO))
#endif
        return fail(errorf("a password is needed: give --password-file FILE or set %s", envName));
    auto pw = promptHidden(prompt);
    if (!pw) return pw;
    if (confirm) {
        auto again = promptHidden("Password (again): ");
        if (!again) return again;
        if (*again != *pw) return fail(Error("the passwords differ"));
    }
    return pw;
}

Result<minisign::SecretKey> loadSecretKey(const std::string& path, const std::string& passwordFile) {
    if (path.empty()) return fail(Error("no secret key given (--key FILE)"));
    auto text = fs::readFile(path);
    if (!text) return fail(errorf("cannot read the secret key: %v", text.error()));
    auto enc = minisign::secretKeyIsEncrypted(*text);
    if (!enc) return fail(errorf("%s: %v", path, enc.error()));
    std::optional<std::string> password;
    if (*enc) {
        auto pw = readPassword(passwordFile, "EF_MINISIGN_PASSWORD", "Password for " + path + ": ", false);
        if (!pw) return fail(pw.error());
        password = *pw;
    }
    auto key = minisign::parseSecretKeyFile(*text, password);
    if (!key) return fail(errorf("%s: %v", path, key.error()));
    return key;
}

}  // namespace ef::tools
