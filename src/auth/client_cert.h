#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "auth/openssl_types.h"
#include "base/error.h"

namespace sealkeep::auth {

// Makes sure the client certificate and key for certificate auth exist
// under the Vault storage directory, issuing a new pair, signed by the CA
// certificate and key kept there, when either file is missing or `force`
// is set. The result is true only when new files were written.
//
// The pair is replaced as a pair: both files are staged first, and a
// failure before the key takes its place leaves the old pair as it was.
Result<bool> ensureClientCertificate(bool force);

// The same local date and time of day as `now`, 100 years later; a
// 29 February that the target year lacks becomes 1 March.
std::time_t hundredYearsLater(std::time_t now);

// The client certificate for `clientKey` issued at `now`, signed by `caKey`
// in the name of `caCert`. Fails when `caKey` is not the key of `caCert`
// or cannot sign with SHA-256/RSA, ECDSA on P-256/P-384/P-521 or Ed25519.
Result<X509Ptr> createClientCertificate(X509* caCert, EVP_PKEY* caKey, EVP_PKEY* clientKey,
                                        const BIGNUM* serial, std::time_t now);

}  // namespace sealkeep::auth
