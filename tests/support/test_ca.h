#pragma once

// Test certificate authorities made in memory, for the auth tests.

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <string>

#include "auth/pem.h"
#include "base/openssl_types.h"

namespace sealkeep::auth::testing {

enum class KeyKind { rsa, p256, p384, p521, ed25519, x25519, secp256k1 };

// A fresh reference to one key per kind: keys are immutable and RSA
// generation is slow, so every test of a kind shares one.
inline EvpPkeyPtr testKey(KeyKind kind) {
  static std::map<KeyKind, EvpPkeyPtr> keys;
  EvpPkeyPtr& key = keys[kind];
  if (!key) {
    switch (kind) {
      case KeyKind::rsa:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
        break;
      case KeyKind::p256:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        break;
      case KeyKind::p384:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        break;
      case KeyKind::p521:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
        break;
      case KeyKind::ed25519:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        break;
      case KeyKind::x25519:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        break;
      case KeyKind::secp256k1:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
        break;
    }
  }
  if (key) EVP_PKEY_up_ref(key.get());
  return EvpPkeyPtr(key.get());
}

// The DER of `key` in `structure`: for the private key "type-specific"
// (PKCS #1 for RSA, SEC 1 for EC) or "PrivateKeyInfo" (PKCS #8); for the
// public key "type-specific" or "SubjectPublicKeyInfo".
inline std::string keyDer(EVP_PKEY* key, int selection, const char* structure) {
  using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OpensslFree<OSSL_ENCODER_CTX_free>>;
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
  unsigned char* der = nullptr;
  size_t size = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &der, &size) != 1) return {};
  std::string out(reinterpret_cast<char*>(der), size);
  OPENSSL_free(der);
  return out;
}

inline std::string privateKeyDer(EVP_PKEY* key, const char* structure) {
  return keyDer(key, OSSL_KEYMGMT_SELECT_KEYPAIR, structure);
}

inline std::string pemOf(const std::string& type, const std::string& der) { return encodePEM({type, der}); }

inline std::string certDer(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), size > 0 ? static_cast<size_t>(size) : 0);
  OPENSSL_free(der);
  return out;
}

inline std::string certPem(X509* cert) { return pemOf("CERTIFICATE", certDer(cert)); }

inline const EVP_MD* digestFor(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return nullptr;
  if (EVP_PKEY_is_a(key, "EC")) {
    int bits = EVP_PKEY_get_bits(key);
    return bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
  }
  return EVP_sha256();
}

inline bool addConfExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool added = ext && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A self-signed CA certificate for `key`, valid for ten years from a day
// ago, with a subject whose encoding mixes string types (so that copying
// it as encoded can be told from re-encoding it), and with or without a
// subject key identifier.
inline X509Ptr makeCaCert(EVP_PKEY* key, bool withSubjectKeyId) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Authority"), -1, -1,
                             0);
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                             reinterpret_cast<const unsigned char*>("Test Root CA"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_set_pubkey(cert.get(), key);
  addConfExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addConfExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  if (withSubjectKeyId) addConfExtension(cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key, digestFor(key)) <= 0) cert.reset();
  ERR_clear_error();
  return cert;
}

// X509_V_OK, or why `leaf` does not verify up to `ca` for TLS client use
// under RFC 5280's strict rules. `keyIdsOptional` lets a chain pass without
// key identifiers, which strict mode asks of every CA and non-root
// certificate even though RFC 5280 leaves them to the issuer.
inline int verifyForClientUse(X509* leaf, X509* ca, bool keyIdsOptional) {
  using StorePtr = std::unique_ptr<X509_STORE, OpensslFree<X509_STORE_free>>;
  using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpensslFree<X509_STORE_CTX_free>>;
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_X509_STRICT);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (keyIdsOptional) {
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int ok, X509_STORE_CTX* c) {
      int error = X509_STORE_CTX_get_error(c);
      return ok || error == X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER ||
                     error == X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER
                 ? 1
                 : 0;
    });
  }
  int verified = X509_verify_cert(ctx.get());
  int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return verified == 1 ? X509_V_OK : (error == X509_V_OK ? -1 : error);
}

// Seconds since the epoch of an ASN1_TIME.
inline std::time_t timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return -1;
  return timegm(&parts);
}

}  // namespace sealkeep::auth::testing
