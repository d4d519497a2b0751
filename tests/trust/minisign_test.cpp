// Minisign checks against signatures made by the real minisign command.
#include <filesystem>

#include <gtest/gtest.h>
#include <sodium.h>

#include "build_settings.h"
#include "support/host_shell.h"
#include "support/temp_dir.h"
#include "trust/minisign.h"

using namespace ef;
namespace stdfs = std::filesystem;

namespace {

// Makes real key pairs and signatures once, then runs the manifest and launcher verifiers on them
// and on damaged copies. Small helpers replace one line of a signature, or decode it so that a
// byte can be changed and encoded again, which lets a case break one thing and expect one exact
// error text. The public key is a setting shared with the verifiers, so the fixture sets it before
// each test and clears it afterwards. The launcher tests also check which files are left on disk.
int run(const std::string& cmd) { return test::hostShell(cmd); }

// Counts lines from 0, so line(text, 1) is the second one. The result has no line break; for a
// last line without a break, it runs to the end of the text.
std::string line(const std::string& text, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Counts from 0 like line(). The tail starts at the old line's break, so the replacement must not
// bring its own.
std::string withLine(const std::string& text, int n, const std::string& replacement) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    size_t end = text.find('\n', start);
    return text.substr(0, start) + replacement + text.substr(end);
}

std::string b64(const std::vector<uint8_t>& bin) {
    // The encoded length includes a terminating zero byte, which the resize below drops: 3 bytes
    // of input need 5 characters here and leave 4.
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::vector<uint8_t> unb64(const std::string& s) {
    // Base64 text is never shorter than the bytes it stands for, so its length is room enough; n
    // then gives the real size.
    std::vector<uint8_t> out(s.size());
    size_t n = 0;
    sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(n);
    return out;
}

// Keys and signatures made once for the whole suite.
class Minisign : public ::testing::Test {
protected:
    // Runs before the first test of the suite. -W makes keys without a password, so that no
    // command stops to ask for one. Paths go through h for the minisign command and through p for
    // this program's own file access.
    static void SetUpTestSuite() {
        dir = new test::TempDir;
        auto p = [](const char* n) { return dir->sub(n); };
        auto h = [](const char* n) { return test::hostPath(dir->sub(n)); };  // as the minisign command sees it
        ASSERT_EQ(run("minisign -G -W -p " + h("k.pub") + " -s " + h("k.sec")), 0) << "minisign missing?";
        ASSERT_EQ(run("minisign -G -W -p " + h("other.pub") + " -s " + h("other.sec")), 0);
        test::writeFile(p("manifest.json"), "{\"version\":\"1.2.3\",\"client_files\":[]}\n");
        // Without -l the command signs a hash of the file (tag ED); the next one uses -l for the
        // legacy form, which signs the file itself (tag Ed). The trusted comment is fixed here
        // because a test edits it later.
        ASSERT_EQ(run("minisign -S -s " + h("k.sec") + " -m " + h("manifest.json") + " -x " + h("ED.minisig") +
                      " -t 'manifest 1.2.3'"),
                  0);
        ASSERT_EQ(run("minisign -S -l -s " + h("k.sec") + " -m " + h("manifest.json") + " -x " + h("Ed.minisig")), 0);
        ASSERT_EQ(run("minisign -S -s " + h("other.sec") + " -m " + h("manifest.json") + " -x " + h("other.minisig")), 0);
        // The first line of the key file is a comment; the second is the key itself.
        publicKey = new std::string(line(test::readFile(p("k.pub")), 1));
    }
    static void TearDownTestSuite() {
        delete dir;
        delete publicKey;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test goes on without the suite's
        // key.
        if (!ef::build::kTestHooks) GTEST_SKIP() << "needs the test hooks";
        setLauncherPublicKeyForTests(*publicKey);
    }
    // Without this reset, a key set by one test would still be in force for later tests in the
    // same process.
    void TearDown() override { setLauncherPublicKeyForTests(std::nullopt); }

    static std::string file(const char* n) { return test::readFile(dir->sub(n)); }

    // Static pointers, because the objects are built in SetUpTestSuite and shared by the tests,
    // while gtest makes a new fixture object for each test.
    static test::TempDir* dir;
    static std::string* publicKey;
};
test::TempDir* Minisign::dir = nullptr;
std::string* Minisign::publicKey = nullptr;

}  // namespace

TEST_F(Minisign, ManifestBytes) {
    const std::string doc = file("manifest.json");
    const std::string ed = file("ED.minisig");
    std::string crlf;
    for (char c : ed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string changedDoc = doc;
    // Overwrites the final line break, so the length stays the same and only the content differs
    // from what was signed.
    changedDoc.back() = ' ';
    std::string sigLine = line(ed, 1);
    auto badAlg = unb64(sigLine);
    // The decoded signature starts with its two-letter algorithm tag, so ED becomes XD while the
    // length and the base64 stay valid. The failure must therefore come from the verifier and not
    // from the parser.
    badAlg[0] = 'X';
    const std::string failed = "manifest signature verification failed: ";
    const std::string unparsable = "cannot parse the manifest signature: ";

    // The expected prefix tells the two stages apart: text that cannot be decoded, and a decoded
    // signature that does not match. line(ed, 3) is the fourth line, so cutting the text where it
    // starts leaves three lines, and one character less also drops the last break. The first 40
    // characters of the signature line are valid base64 but give only 30 bytes, too few for a
    // signature.
    struct Case {
        const char* name;
        std::string doc, sig;
        std::string error;  // "" = valid
    } cases[] = {
        {"pre-hashed ED", doc, ed, ""},
        {"legacy Ed", doc, file("Ed.minisig"), ""},
        {"CR LF line ends", doc, crlf, ""},
        {"other key", doc, file("other.minisig"), failed + "Incompatible key identifiers"},
        {"one byte changed", changedDoc, ed, failed + "Invalid signature"},
        {"trusted comment edited", doc, withLine(ed, 2, "trusted comment: manifest 9.9.9"),
         failed + "Invalid global signature"},
        {"trusted comment prefix missing", doc, withLine(ed, 2, "manifest 1.2.3"),
         failed + "Unexpected format for the trusted comment"},
        {"unknown signature algorithm", doc, withLine(ed, 1, b64(badAlg)), failed + "Unsupported signature algorithm"},
        {"three lines", doc, ed.substr(0, ed.find(line(ed, 3))), unparsable + "Incomplete encoded signature"},
        {"three lines, no final break", doc, ed.substr(0, ed.find(line(ed, 3)) - 1),
         unparsable + "Incomplete encoded signature"},
        {"signature line not base64", doc, withLine(ed, 1, "not base64!"), unparsable + "Invalid encoded signature"},
        {"signature line too short", doc, withLine(ed, 1, sigLine.substr(0, 40)), unparsable + "Invalid encoded signature"},
        {"empty", doc, "", unparsable + "Incomplete encoded signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = VerifyManifestBytes(c.doc, c.sig);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            // Must stop the case here, since a successful result has no error to read below.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// The document and signature are valid throughout, so each error can come only from the key that
// was set.
TEST_F(Minisign, KeySetting) {
    const std::string doc = file("manifest.json");
    const std::string sig = file("ED.minisig");
    setLauncherPublicKeyForTests("");
    auto none = VerifyManifestBytes(doc, sig);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "cannot verify the manifest: no launcher signing key is embedded in this build");

    setLauncherPublicKeyForTests("RWQshort");
    auto bad = VerifyManifestBytes(doc, sig);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "embedded launcher public key is invalid: Invalid encoded public key");

    // A key whose algorithm tag is not "Ed".
    auto raw = unb64(*publicKey);
    // Turns the tag Ed into EX and keeps the length, so the key still parses and is refused only
    // during verification, hence the other message prefix.
    raw[1] = 'X';
    setLauncherPublicKeyForTests(b64(raw));
    auto alg = VerifyManifestBytes(doc, sig);
    ASSERT_FALSE(alg);
    EXPECT_EQ(alg.error().message(), "manifest signature verification failed: Incompatible signature algorithm");
}

TEST_F(Minisign, LauncherSignature) {
    const std::string url = "https://cdn.test/emberfield-0.9.0-windows-amd64.exe";
    struct Case {
        const char* name;
        std::string exe;                  // contents of the downloaded executable
        std::optional<std::string> sig;   // what the download writes; nullopt = the download fails
        std::string error;                // "" = valid
    } cases[] = {
        {"valid pre-hashed", file("manifest.json"), file("ED.minisig"), ""},
        {"valid legacy", file("manifest.json"), file("Ed.minisig"), ""},
        {"download fails", file("manifest.json"), std::nullopt,
         "cannot download launcher signature: HTTP 404 from " + url + ".minisig"},
        {"unparsable", file("manifest.json"), std::string("untrusted comment: x\nabc\n"),
         "cannot parse launcher signature: Incomplete encoded signature"},
        {"changed executable", file("manifest.json") + "x", file("ED.minisig"),
         "launcher signature verification failed: Invalid signature"},
        {"edited comment", file("manifest.json"), withLine(file("ED.minisig"), 2, "trusted comment: other"),
         "launcher signature verification failed: Invalid global signature"},
        {"other key", file("manifest.json"), file("other.minisig"),
         "launcher signature verification failed: Incompatible key identifiers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because the checks below depend on which files exist.
        test::TempDir tmp;
        const std::string exe = tmp.sub("launcher.exe.new");
        test::writeFile(exe, c.exe);
        std::vector<std::string> calls;
        // Takes the place of the network: it records its arguments and then writes the case's
        // signature or fails.
        auto download = [&](const std::string& u, const std::string& dest, const std::string& sha,
                            int64_t size) -> Status {
            calls.push_back(u + " " + dest + " [" + sha + "] " + std::to_string(size));
            if (!c.sig) {
                // Leaves a partial file as an interrupted download might, but no file under the
                // signature's final name.
                test::writeFile(dest + ".part", "partial");
                return fail(httpError(404, u));
            }
            test::writeFile(dest, *c.sig);
            return {};
        };
        auto r = VerifyLauncherSignature(download, url, exe);
        ASSERT_EQ(calls.size(), 1u);
        // The brackets make the empty hash visible: the signature is fetched with no hash and a
        // size of 0.
        EXPECT_EQ(calls[0], url + ".minisig " + exe + ".minisig [] 0");
        // The signature file must be gone after success and failure alike.
        EXPECT_FALSE(stdfs::exists(exe + ".minisig"));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
            EXPECT_TRUE(stdfs::exists(exe));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            // An executable that did not pass must not stay on disk, even when only its signature
            // could not be fetched.
            EXPECT_FALSE(stdfs::exists(exe));
        }
    }
}

TEST_F(Minisign, LauncherSignatureWithoutKeyDeletesTheExecutable) {
    setLauncherPublicKeyForTests("");
    test::TempDir tmp;
    const std::string exe = tmp.sub("launcher.exe.new");
    test::writeFile(exe, "binary");
    // The callback would report success, so this flag is what shows that the refusal came before
    // any download.
    bool called = false;
    auto r = VerifyLauncherSignature(
        [&](const std::string&, const std::string&, const std::string&, int64_t) -> Status {
            called = true;
            return {};
        },
        "https://cdn.test/x-windows-amd64.exe", exe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing self-update: no launcher signing key is embedded in this build");
    EXPECT_FALSE(called);
    EXPECT_FALSE(stdfs::exists(exe));
}

TEST_F(Minisign, MissingFileIsAVerifierError) {
    // Key and signature are parsed directly and both are valid, which leaves the missing file as
    // the only cause of failure.
    auto key = minisign::parsePublicKey(*publicKey);
    ASSERT_TRUE(key);
    auto sig = minisign::decodeSignature(file("ED.minisig"));
    ASSERT_TRUE(sig);
    auto r = VerifyMinisignFile(dir->sub("no-such-file"), *key, *sig);
    ASSERT_FALSE(r);
    // Compares only the start of the message, since the rest describes the file error. The kind
    // must still be NotFound after the prefix is added.
    EXPECT_EQ(r.error().message().rfind("launcher signature verification failed: ", 0), 0u);
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();
}
