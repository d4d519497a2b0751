// Minisign keys and signatures against the minisign tool itself, in both directions.
#include <gtest/gtest.h>

#include "common/minisign.h"
#include "support/temp_dir.h"
#include "tools/publisher_under_test.h"
#include "tools/tool_process.h"

namespace ef::tools {
namespace {

using test::readFile;
using test::run;
using test::TempDir;
using test::writeFile;

// The publisher program to run. Keys and signatures pass between it and the minisign tool as
// files, so agreement is judged by exit codes; the later tests call the minisign functions
// directly to check error texts and damaged input.
const std::string kPublish = test::publisherUnderTest();

// Paths of the two key files, not their contents.
struct KeyFiles {
    std::string pub, sec;
};

// The key has no password, so either tool can sign with it unattended. Two calls in one folder
// need different names to keep their files apart.
KeyFiles ourKey(const TempDir& t, const std::string& name) {
    KeyFiles k{t.sub(name + ".pub"), t.sub(name + ".key")};
    auto r = run({kPublish, "keygen", "--public", k.pub, "--secret", k.sec, "--unencrypted"});
    EXPECT_EQ(r.code, 0) << r.err;
    return k;
}

KeyFiles toolKey(const TempDir& t, const std::string& name) {
    KeyFiles k{t.sub(name + ".pub"), t.sub(name + ".key")};
    // -W creates the key without a password; otherwise minisign would ask for one.
    auto r = run({"minisign", "-G", "-W", "-p", k.pub, "-s", k.sec});
    EXPECT_EQ(r.code, 0) << r.err;
    return k;
}

TEST(MinisignInterop, SignaturesCrossBetweenOurToolAndMinisign) {
    TempDir t;
    std::string file = t.sub("payload.bin");
    writeFile(file, std::string("release payload\n") + std::string(100000, 'x'));
    struct Case {
        const char* name;
        bool ourKeys;
        bool weSign;
    };
    for (Case c : {Case{"our key, we sign", true, true}, Case{"minisign key, we sign", false, true},
                   Case{"our key, minisign signs", true, false}}) {
        SCOPED_TRACE(c.name);
        // The flag becomes part of the name, giving "k1" and "k0", so the two cases with our key
        // don't write to the same files.
        KeyFiles k = c.ourKeys ? ourKey(t, std::string("k") + std::to_string(c.weSign)) : toolKey(t, "tool");
        // The cases share one payload, so each signature takes the place of the one before and
        // must be checked within its own round.
        auto s = c.weSign ? run({kPublish, "sign", "--key", k.sec, file}) : run({"minisign", "-S", "-s", k.sec, "-m", file});
        ASSERT_EQ(s.code, 0) << s.out << s.err;
        // The minisign tool accepts it, and requires the pre-hashed form we write.
        auto v = run({"minisign", "-V", "-H", "-p", k.pub, "-m", file});
        EXPECT_EQ(v.code, 0) << v.out << v.err;
        auto ours = run({kPublish, "verify", "--public", k.pub, file});
        EXPECT_EQ(ours.code, 0) << ours.err;
        EXPECT_NE(ours.out.find("trusted comment: "), std::string::npos);
    }
}

TEST(MinisignInterop, LegacyUnhashedSignaturesVerify) {
    TempDir t;
    KeyFiles k = ourKey(t, "ours");
    std::string file = t.sub("small.txt");
    writeFile(file, "legacy form\n");
    // -l signs the message itself instead of its hash, so verifyFile has to tell the two forms
    // apart from the signature.
    ASSERT_EQ(run({"minisign", "-S", "-l", "-s", k.sec, "-m", file}).code, 0);
    auto pub = minisign::parsePublicKeyFile(readFile(k.pub));
    ASSERT_TRUE(pub);
    auto r = minisign::verifyFile(*pub, file, readFile(file + ".minisig"));
    EXPECT_TRUE(r) << r.error().message();
}

TEST(MinisignInterop, EncryptedKeysUseThePasswordBothWays) {
    TempDir t;
    // The line break is not part of the password: minisign reads the same line from its input
    // below and must arrive at the same key.
    writeFile(t.sub("pw"), "correct horse\n");
    writeFile(t.sub("bad"), "wrong horse\n");
    std::string pub = t.sub("enc.pub"), sec = t.sub("enc.key"), file = t.sub("f.txt");
    writeFile(file, "signed with an encrypted key\n");
    auto g = run({kPublish, "keygen", "--public", pub, "--secret", sec, "--password-file", t.sub("pw")});
    ASSERT_EQ(g.code, 0) << g.err;
    // minisign decrypts our key with the password given on its standard input.
    auto s = run({"minisign", "-S", "-s", sec, "-m", file}, "correct horse\n");
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(run({kPublish, "verify", "--public", pub, file}).code, 0);
    auto wrong = run({kPublish, "sign", "--key", sec, "--password-file", t.sub("bad"), file});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    // Without a terminal and without a password source, the tool says what it needs instead of hanging.
    auto none = run({kPublish, "sign", "--key", sec, file});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("--password-file"), std::string::npos) << none.err;
}

TEST(MinisignSignatures, RefuseChangedMessagesCommentsAndKeys) {
    auto kp = minisign::generate();
    auto other = minisign::generate();
    const std::string msg = "{\"version\":\"1.0.0\"}";
    std::string sig = minisign::signBytes(kp.sec, msg, "timestamp:1\tfile:manifest.json\thashed");
    // The untouched signature must verify first, or the refusals below would prove nothing.
    ASSERT_TRUE(minisign::verifyBytes(kp.pub, msg, sig));

    std::string edited = sig;
    // "file:manifest.json" is 18 characters long and so is its replacement, so one letter changes
    // and the layout stays intact.
    edited.replace(edited.find("file:manifest.json"), 18, "file:manifest.jsoX");
    struct Case {
        const char* name;
        minisign::PublicKey key;
        std::string message, signature, wantInError;
    };
    // The trusted comment is covered by the global signature alone, so editing it leaves the
    // message signature valid and the second check has to catch it. The last row searches back
    // from before the final line break to the previous one and so drops exactly the fourth line.
    std::vector<Case> cases = {
        {"message changed by one byte", kp.pub, msg + " ", sig, "signature verification failed"},
        {"trusted comment edited", kp.pub, msg, edited, "global signature"},
        {"another key", other.pub, msg, sig, "does not match public key"},
        {"three lines only", kp.pub, msg, sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), "fewer than four lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = minisign::verifyBytes(c.key, c.message, c.signature);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.wantInError), std::string::npos) << r.error().message();
    }
}

TEST(MinisignKeys, SecretKeyFilesRoundTripAndRejectDamage) {
    auto kp = minisign::generate();
    auto text = minisign::secretKeyFile(kp.sec, std::nullopt);
    ASSERT_TRUE(text);
    auto back = minisign::parseSecretKeyFile(*text, std::nullopt);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sk, kp.sec.sk);
    EXPECT_EQ(back->keyId, kp.sec.keyId);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which is 56 Base64 characters
    // without padding.
    EXPECT_EQ(minisign::publicKeyBase64(kp.pub).size(), 56u);
    auto pub = minisign::parsePublicKey(minisign::publicKeyBase64(kp.pub));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->pk, kp.pub.pk);

    // Flip one base64 character inside the key material: the checksum catches it.
    std::string damaged = *text;
    // This is character 99 of the second line, counting from 0, and it falls in byte 99 * 6 / 8 =
    // 74. The secret key itself takes bytes 62 to 125, after 54 bytes of header and the 8-byte key
    // id.
    size_t pos = damaged.find('\n') + 100;
    // An 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change and the
    // text is still valid Base64.
    damaged[pos] = damaged[pos] == 'A' ? 'B' : 'A';
    auto bad = minisign::parseSecretKeyFile(damaged, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("corrupt secret key"), std::string::npos) << bad.error().message();
    EXPECT_FALSE(minisign::parsePublicKey("not a key"));
}

}  // namespace
}  // namespace ef::tools
