/*
 * Issues and checks the client certificate and RSA key that certificate auth presents.
 * ensureClientCertificate takes the pair's exclusive lock and, unless forced, asks
 * clientPairUsable whether the current pair reads, parses, matches and is valid at `now`. Only
 * when it is not does it read the CA pair, draw a fresh key and random serial, and have
 * createClientCertificate build, sign and verify the certificate. It then stages both PEM files
 * and commits the key before the certificate. certificateRejectedAsInvalidNow sorts login errors,
 * so a caller can tell when issuing a pair anew may help.
 */
#include "auth/client_cert.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "auth/pem.h"
#include "base/atomic_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/with_prefix.h"
#include "vault/http/tls_refusal.h"

namespace sealkeep::auth {
namespace {

using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpensslFree<ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpensslFree<BASIC_CONSTRAINTS_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, OpensslFree<AUTHORITY_KEYID_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OpensslFree<OSSL_ENCODER_CTX_free>>;
// EXTENDED_KEY_USAGE is a stack of ASN1_OBJECT, so freeing it must free each element and then the
// stack; ASN1_OBJECT_free leaves alone the static objects that OBJ_nid2obj hands out.
void freeExtendedKeyUsage(EXTENDED_KEY_USAGE* usage) { sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free); }
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpensslFree<freeExtendedKeyUsage>>;

// The RSA modulus size of every generated client key.
constexpr int kClientKeyBits = 2048;
// The bytes are read as an unsigned big-endian number, so the serial is never negative.
constexpr int kSerialBytes = 16;  // serials below 2^128
// notBefore lies this far before `now`, so a server whose clock is up to an hour behind still
// accepts a certificate issued a moment ago.
constexpr long kBackdateSeconds = 3600;

// Subject attributes are appended in array order, which becomes the order of the RDNs in the
// subject name.
constexpr struct {
  int nid;
  const char* value;
} kSubject[] = {
    {NID_countryName, "US"},
    {NID_stateOrProvinceName, "North Carolina"},
    {NID_localityName, "RTP"},
    {NID_organizationName, "Belmara Systems"},
    {NID_organizationalUnitName, "Wexlo"},
    {NID_commonName, "quorvel-django-0"},
};

// Uses the default library context and properties; on failure opensslError folds OpenSSL's error
// queue into the message.
Result<EvpPkeyPtr> generateClientKey() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kClientKeyBits)));
  if (!key) return std::unexpected(opensslError("rsa key generation failed"));
  return key;
}

// RAND_bytes gives anything but 1 when the random generator cannot produce output. BN_bin2bn drops
// leading zero bytes, so the value can be shorter than 16 bytes but never longer.
Result<BignumPtr> drawSerial() {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(opensslError("random source failed"));
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial) return std::unexpected(opensslError("serial number"));
  return serial;
}

// The digest that goes with the CA key's type; null for Ed25519, which
// signs the message itself.
Result<const EVP_MD*> signingDigest(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return EVP_sha256();
  if (EVP_PKEY_is_a(key, "ED25519")) return nullptr;
  if (EVP_PKEY_is_a(key, "EC")) {
    char curve[64] = "";
    size_t length = 0;
    // On failure `curve` stays empty, so the error below reads "(unnamed)" rather than showing
    // stale bytes.
    if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) == 1) {
      const int nid = OBJ_txt2nid(curve);
      if (nid == NID_X9_62_prime256v1) return EVP_sha256();
      if (nid == NID_secp384r1) return EVP_sha384();
      if (nid == NID_secp521r1) return EVP_sha512();
    }
    // The failed lookups can leave entries in OpenSSL's error queue; clearing them keeps later
    // opensslError messages from reporting unrelated errors.
    ERR_clear_error();
    return fail(std::string("x509: CA key on unsupported elliptic curve ") + (*curve ? curve : "(unnamed)"));
  }
  return fail(std::string("x509: unsupported CA key type ") + EVP_PKEY_get0_type_name(key));
}

// Length -1 makes OpenSSL take the strlen of each value. loc -1 with set 0 appends each entry as a
// new RDN at the end.
Result<void> setSubject(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& entry : kSubject) {
    const auto* value = reinterpret_cast<const unsigned char*>(entry.value);
    // PrintableString, as RFC 5280 wants for the country and every value
    // here allows.
    if (X509_NAME_add_entry_by_NID(name, entry.nid, V_ASN1_PRINTABLESTRING, value, -1, -1, 0) != 1) {
      return std::unexpected(opensslError("x509: subject"));
    }
  }
  return {};
}

// X509_add1_ext_i2d DER-encodes `value` into the certificate, and the caller still owns and frees
// the structure. X509V3_ADD_DEFAULT makes a second extension of the same NID fail.
Result<void> addExtension(X509* cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(opensslError(std::string("x509: extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

// Adds key usage (critical), clientAuth extended key usage, basic constraints (critical) and, when
// the CA has a subject key identifier, an authority key identifier.
Result<void> addExtensions(X509* cert, X509* caCert) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1) {            // keyEncipherment
    return std::unexpected(opensslError("x509: key usage"));
  }
  SK_TRY(addExtension(cert, NID_key_usage, usage.get(), true));

  ExtendedKeyUsagePtr extended(sk_ASN1_OBJECT_new_null());
  if (!extended || sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_client_auth)) <= 0) {
    return std::unexpected(opensslError("x509: extended key usage"));
  }
  SK_TRY(addExtension(cert, NID_ext_key_usage, extended.get(), false));

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());  // cA false, no path length
  if (!constraints) return std::unexpected(opensslError("x509: basic constraints"));
  SK_TRY(addExtension(cert, NID_basic_constraints, constraints.get(), true));

  // The key identifier only, and only one the CA states itself: a chain
  // builder matches it against that certificate's subject key identifier.
  if (const ASN1_OCTET_STRING* caKeyId = X509_get0_subject_key_id(caCert)) {
    AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
    // The identifier is duplicated because AUTHORITY_KEYID_free frees keyid, which must not free
    // the CA certificate's own copy.
    if (authority) authority->keyid = ASN1_OCTET_STRING_dup(caKeyId);
    if (!authority || !authority->keyid) {
      return std::unexpected(opensslError("x509: authority key identifier"));
    }
    SK_TRY(addExtension(cert, NID_authority_key_identifier, authority.get(), false));
  }
  return {};
}

// The PKCS #1 DER of an RSA private key, in a PEM block ready to write.
Result<PemBlock> clientKeyBlock(EVP_PKEY* key) {
  // For an RSA key the "type-specific" DER structure is PKCS #1 RSAPrivateKey, which is what the
  // "RSA PRIVATE KEY" label names.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t size = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &der, &size) != 1) {
    return std::unexpected(opensslError("rsa key encoding failed"));
  }
  PemBlock block{"RSA PRIVATE KEY", std::string(reinterpret_cast<const char*>(der), size)};
  // The encoder's buffer holds private key bytes, so it is zeroed before it is freed.
  OPENSSL_clear_free(der, size);
  return block;
}

Result<PemBlock> certificateBlock(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null buffer pointer, i2d_X509 allocates one of the right size; the block copies it, so
  // the buffer is freed below.
  int size = i2d_X509(cert, &der);
  if (size <= 0) return std::unexpected(opensslError("x509: certificate encoding failed"));
  PemBlock block{"CERTIFICATE", std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(size))};
  OPENSSL_free(der);
  return block;
}

// An ASN.1 time as Unix seconds; nullopt when it does not convert.
std::optional<std::time_t> unixTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // ASN1_TIME_to_tm yields UTC fields, so timegm, not mktime, turns them into seconds.
  return timegm(&parts);
}

std::string utcText(std::time_t time) {
  std::tm parts{};
  char text[32] = "";
  // A year too large for gmtime_r, or text longer than the 32-byte buffer, falls back to the plain
  // seconds count.
  if (!gmtime_r(&time, &parts) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(time);
  }
  return text;
}

// Why `cert` cannot be used at `now`; "" when it can.
std::string validityFault(X509* cert, const std::string& certPath, std::time_t now) {
  const std::optional<std::time_t> notBefore = unixTime(X509_get0_notBefore(cert));
  const std::optional<std::time_t> notAfter = unixTime(X509_get0_notAfter(cert));
  // A time that fails to convert leaves errors on OpenSSL's queue; they are dropped here, because
  // the failure is reported in the returned text.
  ERR_clear_error();
  if (!notBefore || !notAfter) return "client certificate " + certPath + ": its validity period does not parse";
  const std::string clock = " (this machine's clock says " + utcText(now) + ")";
  // Both bounds are inclusive: `now` equal to notBefore or notAfter counts as valid.
  if (now < *notBefore) {
    return "client certificate " + certPath + " is not yet valid: valid from " + utcText(*notBefore) + clock;
  }
  if (now > *notAfter) return "client certificate " + certPath + " expired at " + utcText(*notAfter) + clock;
  return "";
}

}  // namespace

// Works in local time so the wall-clock date and time stay the same. mktime returns -1 when the
// result does not fit in time_t, which createClientCertificate checks.
std::time_t hundredYearsLater(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_year += 100;
  local.tm_isdst = -1;  // whatever daylight saving time says on that day
  // mktime carries a 29 February that the target year lacks into 1 March.
  return std::mktime(&local);
}

Result<X509Ptr> createClientCertificate(X509* caCert, EVP_PKEY* caKey, EVP_PKEY* clientKey, const BIGNUM* serial,
                                        std::time_t now) {
  // The digest is chosen first, so an unsupported CA key type fails before any other work. The
  // key-match check also runs before anything is built.
  SK_ASSIGN_OR_RETURN(const EVP_MD* digest, signingDigest(caKey));
  if (X509_check_private_key(caCert, caKey) != 1) {
    ERR_clear_error();
    return fail("x509: CA private key does not match the CA certificate's public key");
  }
  const std::time_t notAfter = hundredYearsLater(now);
  if (notAfter == static_cast<std::time_t>(-1)) return fail("x509: end of validity out of range");

  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(opensslError("x509: out of memory"));
  Asn1IntegerPtr serialNumber(BN_to_ASN1_INTEGER(serial, nullptr));
  // ASN1_TIME_set picks UTCTime before 2050 and GeneralizedTime from then
  // on, as RFC 5280 requires.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !serialNumber ||
      X509_set_serialNumber(cert.get(), serialNumber.get()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert)) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdateSeconds) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) || X509_set_pubkey(cert.get(), clientKey) != 1) {
    return std::unexpected(opensslError("x509: certificate fields"));
  }
  SK_TRY(setSubject(cert.get()));
  SK_TRY(addExtensions(cert.get(), caCert));
  // Ed25519 gets a null digest from signingDigest, which X509_sign accepts for keys that hash
  // internally.
  if (X509_sign(cert.get(), caKey, digest) <= 0) return std::unexpected(opensslError("x509: signing failed"));
  // A key whose public half matches but whose private half does not (a
  // damaged file) signs garbage; better to stop here than at the server.
  if (X509_verify(cert.get(), X509_get0_pubkey(caCert)) != 1) {
    ERR_clear_error();
    return fail("x509: signature made with the CA private key does not verify");
  }
  return cert;
}

// Checks run in a fixed order: presence, readability, parsing, key match, validity. The first
// problem found is returned, always with kind reissue, so any fault leads to a new pair.
Result<vault::http::SharedPair> usableClientPair(const std::string& certPath, const std::string& keyPath,
                                                 std::time_t now) {
  auto unusable = [](std::string problem) { return fail(std::move(problem), ErrorKind::reissue); };
  const bool haveCert = fileExists(certPath);
  const bool haveKey = fileExists(keyPath);
  if (!haveCert && !haveKey) return unusable("client certificate " + certPath + " and key " + keyPath + " are missing");
  if (!haveCert) return unusable("client certificate " + certPath + " is missing");
  if (!haveKey) return unusable("client key " + keyPath + " is missing");

  // A read failure keeps its cause but is marked reissue too, so an unreadable file is mended by
  // issuing a new pair instead of stopping the run.
  auto readable = [](Result<std::string> text, const char* what) -> Result<std::string> {
    if (text) return text;
    Error error = wrapError(what, std::move(text).error());
    error.kind = ErrorKind::reissue;
    return std::unexpected(std::move(error));
  };
  SK_ASSIGN_OR_RETURN(std::string certPEM, readable(readWholeFile(certPath), "client certificate: "));
  SK_ASSIGN_OR_RETURN(std::string keyPEM, readable(readWholeFile(keyPath), "client key: "));
  // Zeroes the key's PEM text on every return path, the early error returns included.
  WipeOnExit wipeKey{keyPEM};
  Result<X509Ptr> cert = parsePEMCertificate(certPEM);
  if (!cert) return unusable("client certificate " + certPath + ": " + cert.error().message);
  Result<EvpPkeyPtr> key = parsePEMPrivateKey(keyPEM);
  if (!key) return unusable("client key " + keyPath + ": " + key.error().message);
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return unusable("client key " + keyPath + " does not match the certificate " + certPath);
  }
  // A pair issued while the clock ran ahead (a hardware clock in local
  // time, a machine before its first time sync) is refused by the server
  // until real time catches up; a new one is good at once.
  if (std::string fault = validityFault(cert->get(), certPath, now); !fault.empty()) return unusable(std::move(fault));
  // The pair is shared so the login can hold it for as long as it needs.
  auto pair = std::make_shared<vault::http::ClientPair>();
  pair->certificate = std::move(*cert);
  pair->key = std::move(*key);
  return vault::http::SharedPair(std::move(pair));
}

// Runs the full decode and throws the pair away; only the error, or its absence, counts.
Result<void> clientPairUsable(const std::string& certPath, const std::string& keyPath, std::time_t now) {
  SK_TRY(usableClientPair(certPath, keyPath, now));
  return {};
}

bool certificateRejectedAsInvalidNow(const Error& error) {
  // TLS alerts during the handshake are checked first. "certificate expired" and "bad certificate"
  // both count as invalid now.
  const vault::http::CertificateRefusal refusal = vault::http::certificateRefusal(error);
  if (refusal == vault::http::CertificateRefusal::expired || refusal == vault::http::CertificateRefusal::rejected) {
    return true;
  }
  // The cert method's words (Go's x509 error) when the listener takes any
  // certificate and leaves the check to the method.
  for (const Error* at = &error; at; at = at->cause.get()) {
    if (at->kind == ErrorKind::server &&
        at->message.find("x509: certificate has expired or is not yet valid") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Result<FileLock> lockClientPair(const std::string& certPath, PairLock kind) {
  // The lock lives beside the certificate, so every pair in one directory shares a single lock,
  // whatever the key path is.
  const std::string path = parentDirectory(certPath) + "/client.lock";
  SK_ASSIGN_OR_RETURN(FileLock lock, openLockFile(path, 0600));
  Result<bool> taken =
      kind == PairLock::exclusive ? lockExclusive(lock, kClientPairLockWait) : lockShared(lock, kClientPairLockWait);
  // An error taking the lock is passed on as it is. A false result means the wait ran out while
  // another holder kept the lock.
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) {
    return fail("another run has held " + path + " for " + std::to_string(kClientPairLockWait.count()) + " s");
  }
  return lock;
}

Result<bool> ensureClientCertificate(const AuthConfig& config, bool force, std::time_t now) {
  const std::string& certPath = config.clientCertPath;
  const std::string& keyPath = config.clientKeyPath;
  constexpr const char* kKeyWriteFailed = "failed to write client key: ";
  constexpr const char* kCertWriteFailed = "failed to write client certificate: ";

  // Under the lock, what is found is what another run may just have
  // issued, and what is staged is this run's alone.
  SK_TRY(withPrefix(kCertWriteFailed, makeDirectories(parentDirectory(certPath), 0750)));
  SK_ASSIGN_OR_RETURN(FileLock lock, withPrefix("failed to lock the client certificate and key: ",
                                                lockClientPair(certPath, PairLock::exclusive)));
  removeStaleStagedFiles(certPath);
  removeStaleStagedFiles(keyPath);
  if (!force) {
    Result<void> usable = clientPairUsable(certPath, keyPath, now);
    if (usable) {
      logLine("Client certificate and key already exist");
      return false;
    }
    // With neither file present this is a first issue, so nothing is logged. Otherwise the reason
    // for reissuing is logged.
    if (fileExists(certPath) || fileExists(keyPath)) {
      logLine("Client certificate and key cannot be used: " + usable.error().message);
    }
  }
  logLine(force ? "Regenerating client certificate and key for certificate auth"
                : "Generating client certificate and key for certificate auth");

  SK_ASSIGN_OR_RETURN(std::string caCertPEM,
                      withPrefix("failed to read CA certificate: ", readWholeFile(config.caCertPath)));
  SK_ASSIGN_OR_RETURN(std::string caKeyPEM,
                      withPrefix("failed to read CA private key: ", readWholeFile(config.caKeyPath)));
  // The CA key's PEM text is zeroed whichever way this function returns.
  WipeOnExit wipeCaKey{caKeyPEM};
  SK_ASSIGN_OR_RETURN(X509Ptr caCert, withPrefix("failed to parse CA certificate: ", parsePEMCertificate(caCertPEM)));
  SK_ASSIGN_OR_RETURN(EvpPkeyPtr caKey, withPrefix("failed to parse CA private key: ", parsePEMPrivateKey(caKeyPEM)));
  SK_ASSIGN_OR_RETURN(EvpPkeyPtr clientKey, withPrefix("failed to generate client private key: ", generateClientKey()));
  SK_ASSIGN_OR_RETURN(BignumPtr serial,
                      withPrefix("failed to generate client certificate serial number: ", drawSerial()));

  constexpr const char* kCreateFailed = "failed to create client certificate: ";
  SK_ASSIGN_OR_RETURN(
      X509Ptr cert, withPrefix(kCreateFailed,
                               createClientCertificate(caCert.get(), caKey.get(), clientKey.get(), serial.get(), now)));
  SK_ASSIGN_OR_RETURN(PemBlock certBlock, withPrefix(kCreateFailed, certificateBlock(cert.get())));

  // An encoding failure here is reported as a key write failure, since that is the step it blocks.
  SK_ASSIGN_OR_RETURN(PemBlock keyBlock, withPrefix(kKeyWriteFailed, clientKeyBlock(clientKey.get())));
  WipeOnExit wipeKeyBytes{keyBlock.bytes};
  std::string keyText = encodePEM(keyBlock);
  WipeOnExit wipeKeyText{keyText};

  // Both files are staged before either is replaced, so that anything that
  // can be found out early (a full disk, a directory where the certificate
  // belongs, a read-only directory) leaves the old pair whole. A private key
  // gets 0600 whatever mode an older file had; the certificate keeps its.
  SK_ASSIGN_OR_RETURN(AtomicFile stagedKey,
                      withPrefix(kKeyWriteFailed, stageFile(keyPath, keyText, 0600, NewFileMode::exactly)));
  SK_ASSIGN_OR_RETURN(AtomicFile stagedCert,
                      withPrefix(kCertWriteFailed, stageFile(certPath, encodePEM(certBlock), 0644)));
  // If the certificate commit fails after this one, the new key no longer matches the old
  // certificate. clientPairUsable then refuses the pair, so the next run issues a new one.
  SK_TRY(withPrefix(kKeyWriteFailed, commitAtomicFile(stagedKey)));
  SK_TRY(withPrefix(kCertWriteFailed, commitAtomicFile(stagedCert)));

  logLine("Generated client certificate " + certPath + " and key " + keyPath);
  // Reached only after both commits succeed, which makes true mean new files are in place.
  return true;
}

}  // namespace sealkeep::auth
