#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl_types.h"

namespace sealkeep::auth {

// One PEM block: its type label ("CERTIFICATE") and the bytes it carries.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// True when `path` (links followed) has a status that can be read and is
// not a directory. Missing, unreadable and dangling all give false.
bool fileExists(const std::string& path);

// The certificate in the first PEM block of `certPEM`, which must be of type
// "CERTIFICATE". Text before the block is skipped, text after it ignored.
Result<X509Ptr> parsePEMCertificate(std::string_view certPEM);

// The signing key (RSA, ECDSA or Ed25519) in the first PEM block of
// `keyPEM`, read as PKCS #1, then PKCS #8, then SEC 1, whatever the block's
// type label says.
Result<EvpPkeyPtr> parsePEMPrivateKey(std::string_view keyPEM);

// `block` in the textual form of RFC 7468: base64 lines of 64 characters
// between the begin and end lines, a line break at the end, no headers.
std::string encodePEM(const PemBlock& block);

}  // namespace sealkeep::auth
