// Minisign key and signature parsers, and the verifier on whatever they accept: no crash, no read past
// the input, and a decoded signature never verifies a message under a key that did not make it.
#include "fuzz_target.h"
#include "build_settings.h"
#include "trust/minisign.h"

namespace ef::fuzz::minisign {

namespace {
// A real key of our own (made for the corpus; fuzz/CMakeLists.txt embeds it as the build's key); signatures
// in the corpus are made with it.
constexpr std::string_view kKey = ef::build::kMinisignPublicKey;
}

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
            if (kKey.empty()) break;  // a build without a key (the corpus is replayed by other builds too)
            auto key = ef::minisign::parsePublicKey(kKey);
            expect(key.has_value(), "built-in fuzz key does not parse");
            if (!key) break;
            auto ok = ef::minisign::verify(*key, message, *sig);
            if (ok && *ok) expect(sig->keyId == key->keyId, "signature verified under a foreign key id");
            break;
        }
        case 2: {
            // The manifest check as the launcher makes it, over document and signature as received.
            auto [doc, sigText] = splitOnce(text, '\0');
            (void)VerifyManifestBytes(doc, sigText);
            break;
        }
    }
    return 0;
}

}  // namespace ef::fuzz::minisign
