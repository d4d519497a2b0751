// Minisign key and signature parsers, and the verifier on whatever they accept: no crash, no read past
// the input, and a decoded signature never verifies a message under a key that did not make it.
#include "fuzz_target.h"
#include "trust/minisign.h"

namespace ef::fuzz::minisign {

// The key is the launcher's (the corpus's own key, fuzz/corpus-key.pub: the fuzz build embeds it, and the
// corpus replay of a test build puts it in place of the build's), so that the corpus's signatures get past
// the key id to the signature arithmetic.

int fuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text = asText(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            // A key of another algorithm may parse, but nothing verifies under it.
            auto k = ef::minisign::parsePublicKey(text);
            if (k && !(k->algorithm[0] == 'E' && k->algorithm[1] == 'd')) {
                ef::minisign::Signature sig;
                sig.algorithm = {'E', 'd'};
                sig.keyId = k->keyId;
                auto ok = ef::minisign::verify(*k, "", sig);
                expect(!ok.has_value() || !*ok, "a key of another algorithm verified a signature");
            }
            break;
        }
        case 1: {
            // signature text, a NUL byte, then the message
            auto [sigText, message] = splitOnce(text, '\0');
            auto sig = ef::minisign::decodeSignature(sigText);
            if (!sig) break;
            std::string keyText = ef::launcherPublicKey();
            if (keyText.empty()) break;  // a build without a key
            auto key = ef::minisign::parsePublicKey(keyText);
            expect(key.has_value(), "the launcher's key does not parse");
            if (!key) break;
            auto ok = ef::minisign::verify(*key, message, *sig);
            if (ok && *ok) expect(sig->keyId == key->keyId, "signature verified under a foreign key id");
            fuzzOutcome(!ok ? ok.error().message() : *ok ? "verified" : "not verified");
            break;
        }
        case 2: {
            // The manifest check as the launcher makes it, over document and signature as received.
            auto [doc, sigText] = splitOnce(text, '\0');
            auto r = VerifyManifestBytes(doc, sigText);
            fuzzOutcome(r ? "verified" : r.error().message());
            break;
        }
    }
    return 0;
}

}  // namespace ef::fuzz::minisign
