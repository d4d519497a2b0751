// TLS public-key pinning: a connection to a pinned host, or whose certificate could stand for one, must
// verify to a chain in which at least one certificate carries a listed public key.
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

// The check after standard verification. `dialledHost` is the host the connection was made for;
// `verifiedChain` is the chain that verification built, leaf first and trust anchor last (DER). The hosts
// held to pins are the dialled host and every table host that a DNS name of the leaf claims, letter case
// ignored and a wildcard name claiming each table host it covers. Certificates the server sent beyond that
// chain play no part. The second form uses the configured pin table.
Status spkiVerify(std::string_view dialledHost, const std::vector<std::string>& verifiedChain, const PinTable& pins);
Status spkiVerify(std::string_view dialledHost, const std::vector<std::string>& verifiedChain);

// Reads the build setting's text form: space-separated entries "host=PIN,PIN"; host names are lower-cased.
PinTable parsePinTable(std::string_view text);
// A host name as the table keys it: lower case, without a final dot.
std::string pinHostKey(std::string_view host);

}  // namespace ef::net
