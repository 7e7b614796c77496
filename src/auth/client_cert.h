#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>

#include <string>

#include "auth/auth_config.h"
#include "base/error.h"
#include "base/files.h"
#include "base/openssl_types.h"
#include "vault/http/tls_files.h"

namespace sealkeep::auth {

// Makes sure a usable client certificate and key for certificate auth
// exist at the paths of `config`, issuing a new pair, signed by the CA
// certificate and key of `config`, when clientPairUsable finds fault
// with the one there at `now` (a pair issued under a clock that ran ahead
// among them) or `force` is set; a log line says why. The result is true
// only when new files were written. `now` is the tool's clock, the time
// the new certificate is issued at.
//
// Issuing happens under the pair's lock, so runs at work at once issue one
// after the other. Both files are staged under names of their own before
// either is replaced, the key takes its place first and the certificate
// last: a failure before that leaves the old pair whole, and a run killed
// between the two renames leaves a pair that clientPairUsable refuses, so
// the next issue mends it. The key is always written with mode 0600.
Result<bool> ensureClientCertificate(const AuthConfig& config, bool force, std::time_t now = std::time(nullptr));

// No error when the client certificate and key at these paths can be used
// together at `now` (the tool's clock): both regular files (read as PEM
// files are), the certificate parses, its public key is the key's, and
// `now` lies within its validity. Otherwise an error of kind
// ErrorKind::reissue saying what is wrong (a file missing, unreadable or
// unparsable, the two not matching, or the certificate not yet valid or
// expired, with the dates): a new pair from ensureClientCertificate mends
// it.
Result<void> clientPairUsable(const std::string& certPath, const std::string& keyPath,
                              std::time_t now = std::time(nullptr));

// The same check, giving the pair it decoded, for the login to present as
// it is: each file is read and decoded once.
Result<vault::http::SharedPair> usableClientPair(const std::string& certPath, const std::string& keyPath,
                                                 std::time_t now = std::time(nullptr));

// True when `error` is a login the server refused because the client
// certificate is outside its validity by the server's clock (or one it
// calls bad, which a clock far ahead also earns): a TLS alert
// "certificate expired" or "bad certificate" in the handshake, or the
// cert method's own "certificate has expired or is not yet valid". A pair
// issued anew at this machine's time then mends it, unless the two clocks
// disagree.
bool certificateRejectedAsInvalidNow(const Error& error);

// The lock of the client pair at `certPath` (a file "client.lock" in its
// directory): exclusive for issuing, shared for reading a pair that must
// not change half-way. Waits at most kClientPairLockWait.
enum class PairLock { shared, exclusive };
inline constexpr std::chrono::seconds kClientPairLockWait{60};
Result<FileLock> lockClientPair(const std::string& certPath, PairLock kind);

// The same local date and time of day as `now`, 100 years later; a
// 29 February that the target year lacks becomes 1 March.
std::time_t hundredYearsLater(std::time_t now);

// The client certificate for `clientKey` issued at `now`, signed by `caKey`
// in the name of `caCert`. Fails when `caKey` is not the key of `caCert`
// or cannot sign with SHA-256/RSA, ECDSA on P-256/P-384/P-521 or Ed25519.
Result<X509Ptr> createClientCertificate(X509* caCert, EVP_PKEY* caKey, EVP_PKEY* clientKey, const BIGNUM* serial,
                                        std::time_t now);

}  // namespace sealkeep::auth
