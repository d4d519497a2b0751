// ef-publish: the service operator's publishing tool for the content server.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/minisign.h"
#include "common/publish.h"
#include "common/files.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

using namespace ef;
using namespace ef::tools;

namespace {

// Turns a command line into one publishing command and an exit status. run takes the command from
// the first argument, parses the rest against one option table shared by the commands, and calls
// the matching cmd function. That function checks its own required options before it loads a key
// or writes a file, then hands the work to the publish or minisign helpers. A wrong command line
// ends in usageError, failed work in failure. Progress and errors go to stderr, results to stdout.
constexpr const char* kUsage = R"(ef-publish - publish a release, news and launcher information for Emberfield

Usage:
  ef-publish keygen --public FILE --secret FILE [--unencrypted | --password-file FILE] [--force]
      Make a Minisign key pair. The secret key is encrypted with a password (asked at the terminal,
      read from --password-file or from EF_MINISIGN_PASSWORD) unless --unencrypted is given.

  ef-publish release --release DIR --out DIR --version VERSION --key FILE
                     [--addons DIR] [--archive NAME] [--zip-level 1-9] [--password-file FILE]
      From DIR, the client as it lies in an install directory (e.g. DIR/Heronfold-Vyrn/Vyrn.exe), write
      into the content folder OUT: the full-client archive (default name full-game.zip), every client file
      at its manifest path, the addon archives of --addons (with its addons.json) under addons/, and
      manifest.json signed into manifest.json.minisig.

  ef-publish news --input FILE --out DIR --base-url URL
      Write OUT/news.json from FILE, a JSON array of {title, date, url, content | content_file,
      image | image_file}. Image files are copied to OUT/news/ and linked below URL.

  ef-publish launcher-info --out DIR --base-url URL [--input FILE] [--launcher-version VERSION]
                           [--launcher FILE --key FILE [--password-file FILE]]
      Write OUT/launcher-info.json from FILE (a JSON object with the document's keys). With --launcher,
      the build is copied to OUT/launcher/, signed beside it (.minisig) and its URL, SHA-256 and size
      filled in; its file name must carry the platform marker (e.g. -windows-amd64).

  ef-publish sign --key FILE [--trusted-comment TEXT] [--password-file FILE] FILE...
      Write FILE.minisig for each file.

  ef-publish verify --public FILE [--signature SIGFILE] FILE
      Check FILE against its signature (default FILE.minisig) and print the trusted comment.

Exit status: 0 on success, 1 when the work failed, 2 for a wrong command line.
)";

// Returns the exit status so that a caller can report and leave in one statement, as failure does
// for work that went wrong.
int usageError(const std::string& msg) {
    std::fprintf(stderr, "ef-publish: %s\nRun 'ef-publish --help' for usage.\n", msg.c_str());
    return kExitUsage;
}

int failure(const Error& e) {
    std::fprintf(stderr, "ef-publish: %s\n", e.message().c_str());
    return kExitFailure;
}

// Handed to the publish functions as their log callback; writing to stderr keeps stdout down to
// the closing result lines.
void logLine(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// Tests the text and not the option's presence, so an option given with an empty value counts as
// missing too. Callers must turn the error into usageError themselves, to get the exit status for
// a wrong command line.
Result<std::string> required(const Args& a, const char* name) {
    std::string v = a.get(name);
    if (v.empty()) return fail(errorf("missing --%s", name));
    return v;
}

int cmdKeygen(const Args& a) {
    auto pub = required(a, "public");
    auto sec = required(a, "secret");
    if (!pub) return usageError(pub.error().message());
    if (!sec) return usageError(sec.error().message());
    if (a.has("unencrypted") && a.has("password-file")) return usageError("--unencrypted and --password-file exclude each other");
    std::error_code ec;
    // Both paths are checked before the password is asked for and before either file is written,
    // so an existing key of either kind stops the command with nothing changed. With the
    // error_code overload, a path that cannot be examined counts as absent instead of throwing.
    if (!a.has("force")) {
        for (const auto& p : {*pub, *sec})
            if (std::filesystem::exists(fs::u8path(p), ec)) return failure(errorf("%s exists; use --force to replace it", p));
    }
    // Left empty, this asks secretKeyFile for an unencrypted key. An empty password is refused
    // below, so a key without protection comes only from an explicit --unencrypted.
    std::optional<std::string> password;
    if (!a.has("unencrypted")) {
        auto pw = readPassword(a.get("password-file"), "EF_MINISIGN_PASSWORD", "Password for the new key: ", true);
        if (!pw) return failure(pw.error());
        if (pw->empty()) return failure(Error("an empty password; use --unencrypted for a key without one"));
        password = *pw;
    }
    auto kp = minisign::generate();
    auto secText = minisign::secretKeyFile(kp.sec, password);
    if (!secText) return failure(secText.error());
    // The secret key is written first and with owner-only permissions. If writing the public key
    // then fails, the secret file is already in place, and a second run needs --force.
    if (auto r = fs::writeFileAtomic(*sec, *secText, 0600); !r) return failure(r.error());
    if (auto r = fs::writeFileAtomic(*pub, minisign::publicKeyFile(kp.pub), 0644); !r) return failure(r.error());
    std::printf("key id %s\npublic key (for the launcher's build setting EF_MINISIGN_PUBKEY):\n%s\n",
                minisign::keyIdHex(kp.pub.keyId).c_str(), minisign::publicKeyBase64(kp.pub).c_str());
    return kExitOk;
}

int cmdRelease(const Args& a) {
    ReleaseOptions o;
    // The first pair is spelled out to fix the list's element type, which lets the others be plain
    // braces. Each name is tied to the field it fills, and the first missing one in this order is
    // reported.
    for (auto [name, field] : {std::pair{"release", &o.releaseDir}, {"out", &o.outDir}, {"version", &o.version}}) {
        auto v = required(a, name);
        if (!v) return usageError(v.error().message());
        *field = *v;
    }
    if (a.get("key").empty()) return usageError("missing --key");
    o.addonsDir = a.get("addons");
    o.archiveName = a.get("archive", "full-game.zip");
    std::string level = a.get("zip-level", "6");
    // Exactly one character is accepted, so "0", "10" and "6x" are all refused, and the
    // subtraction below is enough to convert: '6' - '0' gives 6.
    if (level.size() != 1 || level[0] < '1' || level[0] > '9') return usageError("--zip-level must be 1 to 9");
    o.zipLevel = level[0] - '0';
    // Loaded ahead of publishRelease, so a key that cannot be loaded stops the command before any
    // publishing starts.
    auto key = loadSecretKey(a.get("key"), a.get("password-file"));
    if (!key) return failure(key.error());
    // Started after the key is loaded, so the reported seconds cover publishing alone. The steady
    // clock is not affected by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    auto r = publishRelease(o, *key, logLine);
    if (!r) return failure(r.error());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("published %s: %zu files, %lld bytes, archive %s (%lld bytes) in %.1f s\n", o.version.c_str(),
                r->manifest.clientFiles.size(), static_cast<long long>(r->clientBytes), o.archiveName.c_str(),
                static_cast<long long>(r->manifest.baseDownload.size), secs);
    return kExitOk;
}

int cmdNews(const Args& a) {
    auto in = required(a, "input");
    auto out = required(a, "out");
    auto base = required(a, "base-url");
    // Goes through pointers because a braced list of the results themselves would copy them. The
    // first missing option in this order is the one reported.
    for (auto* r : {&in, &out, &base})
        if (!*r) return usageError(r->error().message());
    auto r = publishNews(*in, *out, *base, logLine);
    if (!r) return failure(r.error());
    std::printf("wrote %s/news.json with %zu entries\n", out->c_str(), r->size());
    return kExitOk;
}

int cmdLauncherInfo(const Args& a) {
    LauncherInfoOptions o;
    auto out = required(a, "out");
    auto base = required(a, "base-url");
    if (!out) return usageError(out.error().message());
    if (!base) return usageError(base.error().message());
    o.outDir = *out;
    o.baseUrl = *base;
    o.input = a.get("input");
    o.launcherFile = a.get("launcher");
    o.launcherVersion = a.get("launcher-version");
    // Stays empty without --launcher, and publishLauncherInfo then gets a null key. In that case
    // --key is not even read.
    std::optional<minisign::SecretKey> key;
    if (!o.launcherFile.empty()) {
        if (a.get("key").empty()) return usageError("--launcher needs --key to sign the build");
        auto k = loadSecretKey(a.get("key"), a.get("password-file"));
        if (!k) return failure(k.error());
        key.emplace(*k);
    }
    // The pointer refers to the local optional, so it is valid only for the duration of this call.
    auto r = publishLauncherInfo(o, key ? &*key : nullptr, logLine);
    if (!r) return failure(r.error());
    std::printf("wrote %s/launcher-info.json\n", out->c_str());
    return kExitOk;
}

int cmdSign(const Args& a) {
    if (a.get("key").empty()) return usageError("missing --key");
    if (a.positional.empty()) return usageError("name the files to sign");
    auto key = loadSecretKey(a.get("key"), a.get("password-file"));
    if (!key) return failure(key.error());
    // One loaded key signs the files in the order given. The first failure ends the loop, and
    // signatures already written for earlier files stay.
    for (const auto& f : a.positional) {
        std::string name = tools::fileNameOf(f);
        // An explicit --trusted-comment is used for every file alike; the default is built anew
        // from each file's own name.
        auto sig = minisign::signFile(*key, f, a.get("trusted-comment", minisign::defaultTrustedComment(name)));
        if (!sig) return failure(sig.error());
        // The suffix is appended to the full name, so a.zip gets a.zip.minisig, which is where
        // cmdVerify looks by default.
        if (auto r = fs::writeFileAtomic(f + ".minisig", *sig); !r) return failure(r.error());
        std::printf("signed %s -> %s.minisig\n", f.c_str(), f.c_str());
    }
    return kExitOk;
}

int cmdVerify(const Args& a) {
    if (a.get("public").empty()) return usageError("missing --public");
    if (a.positional.size() != 1) return usageError("name one file to verify");
    const std::string& file = a.positional[0];
    auto pubText = fs::readFile(a.get("public"));
    if (!pubText) return failure(pubText.error());
    auto pub = minisign::parsePublicKeyFile(*pubText);
    // The parse error is prefixed with the key file's path, so it can be told from a failure of
    // the checked file below.
    if (!pub) return failure(errorf("%s: %v", a.get("public"), pub.error()));
    auto sig = fs::readFile(a.get("signature", file + ".minisig"));
    if (!sig) return failure(sig.error());
    auto r = minisign::verifyFile(*pub, file, *sig);
    if (!r) return failure(errorf("%s: %v", file, r.error()));
    // The trusted comment comes out of verifyFile's successful result, so it is printed only once
    // the check has passed.
    std::printf("signature and comment signature verified\ntrusted comment: %s\n", r->c_str());
    return kExitOk;
}

// Takes the arguments by value because the command name is removed from the front before parsing.
int run(std::vector<std::string> args) {
    if (args.empty()) return usageError("no command given");
    std::string cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    args.erase(args.begin());
    // Searched before parsing, so help wins over missing or wrong options, and even where the word
    // stands in a value's place, as in "release --out --help".
    for (const auto& s : args)
        if (s == "--help" || s == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    // One table serves all commands: an option must be listed here or in the set below before a
    // cmd function can read it. Since the sets are not split by command, "news --force" is not
    // refused for belonging to keygen; cmdNews just never looks at it.
    const std::set<std::string> valued = {"public", "secret", "password-file", "release", "out", "version", "key",
                                          "addons", "archive", "zip-level", "input", "base-url", "launcher",
                                          "launcher-version", "trusted-comment", "signature"};
    const std::set<std::string> boolean = {"unencrypted", "force"};
    auto parsed = Args::parse(args, valued, boolean);
    if (!parsed) return usageError(parsed.error().message());
    const Args& a = *parsed;
    // Only sign and verify take file names. This runs before the command name is matched, so an
    // unknown command followed by a stray argument is reported for the argument.
    if (cmd != "sign" && cmd != "verify" && !a.positional.empty())
        return usageError("unexpected argument " + a.positional[0]);
    if (cmd == "keygen") return cmdKeygen(a);
    if (cmd == "release") return cmdRelease(a);
    if (cmd == "news") return cmdNews(a);
    if (cmd == "launcher-info") return cmdLauncherInfo(a);
    if (cmd == "sign") return cmdSign(a);
    if (cmd == "verify") return cmdVerify(a);
    return usageError("unknown command " + cmd);
}

}  // namespace

// Paths arrive as UTF-8: on Windows from the wide-character command line, since the 8-bit one holds only what
// the system's code page can spell.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(ef::win32::argumentsFromWide(argc, argv)); }
#else
// Skips the program name, so that the first element run sees is the command.
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
