// TLS public-key pinning: a certificate that claims a pinned host name must come with a chain, as the
// server sent it, in which at least one certificate carries a listed public key.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "core/error.h"

namespace ef::net {

using PinTable = std::map<std::string, std::vector<std::string>>;

// Base64 (padded) of the SHA-256 of the certificate's SubjectPublicKeyInfo as DER.
std::string spkiPinOf(const X509* cert);
// The same for a certificate given as DER bytes; an error when they do not parse.
Result<std::string> spkiPinOfDer(std::string_view der);

// The check on the certificates as presented (DER, leaf first). Uses the configured pin table.
Status spkiVerify(const std::vector<std::string>& rawCerts);
Status spkiVerify(const std::vector<std::string>& rawCerts, const PinTable& pins);

// Reads the build setting's text form: space-separated entries "host=PIN,PIN".
PinTable parsePinTable(std::string_view text);

}  // namespace ef::net
