/*
 * Reads certificates and private keys from PEM text and writes PEM text, with OpenSSL. Both
 * readers go through decodeFirstBlock, which decodes only the first block into OpenSSL's secure
 * heap. The certificate reader then requires the "CERTIFICATE" label and DER that ends exactly at
 * the block's end. The key reader tries RSA type-specific, PKCS #8 and EC type-specific DER in
 * turn, each of which must span every byte. encodePEM builds its text in one reserved buffer and
 * wipes each stack line after use.
 */
#include "auth/pem.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>

namespace sealkeep::auth {
namespace {

using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslFree<PKCS8_PRIV_KEY_INFO_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpensslFree<OSSL_DECODER_CTX_free>>;

// OPENSSL_free and OPENSSL_secure_free are macros, so they are wrapped in functions that
// OpensslFree can take as template arguments.
void freeOpensslString(char* text) { OPENSSL_free(text); }
void freeSecureBytes(unsigned char* bytes) { OPENSSL_secure_free(bytes); }
using OpensslString = std::unique_ptr<char, OpensslFree<freeOpensslString>>;
using SecureBytes = std::unique_ptr<unsigned char, OpensslFree<freeSecureBytes>>;

// The first PEM block of `text`, its bytes in OpenSSL's secure heap (they
// may be a private key), which also wipes them when freed.
struct DecodedBlock {
  OpensslString type;
  SecureBytes bytes;
  // Stays 0 unless the read succeeded.
  size_t size = 0;
};

bool decodeFirstBlock(std::string_view text, DecodedBlock& block) {
  // BIO_new_mem_buf takes an int length, so longer text is refused rather than cut.
  if (text.size() > INT_MAX) return false;
  BioPtr input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!input) return false;
  char* type = nullptr;
  char* headers = nullptr;
  unsigned char* bytes = nullptr;
  long size = 0;
  int read = PEM_read_bio_ex(input.get(), &type, &headers, &bytes, &size, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
  // Headers (an encryption notice, say) are not looked at.
  OPENSSL_free(headers);
  // Ownership is taken even when the read fails, so whatever OpenSSL allocated is freed.
  block.type.reset(type);
  block.bytes.reset(bytes);
  block.size = read == 1 && size >= 0 ? static_cast<size_t>(size) : 0;
  // Empties OpenSSL's error queue, so this read's failures do not show up in a later OpenSSL error
  // report.
  ERR_clear_error();
  return read == 1;
}

bool canSign(const EVP_PKEY* key) {
  // Any other key type, such as X25519, is refused.
  return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "ED25519");
}

// A private key of `type` in its own DER form ("type-specific": PKCS #1 for
// RSA, SEC 1 for EC) that spans all of `der`; null otherwise.
EvpPkeyPtr decodeTypeSpecific(const unsigned char* der, size_t size, const char* type) {
  EVP_PKEY* key = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", type, OSSL_KEYMGMT_SELECT_PRIVATE_KEY,
                                                  nullptr, nullptr));
  EvpPkeyPtr owned;
  if (ctx) {
    const unsigned char* cursor = der;
    size_t left = size;
    int decoded = OSSL_DECODER_from_data(ctx.get(), &cursor, &left);
    // The decoder may have written a key even on failure; owning it first makes sure it is freed.
    owned.reset(key);
    // Bytes left over mean the DER did not span the block, so the key is refused.
    if (decoded != 1 || left != 0) owned.reset();
  }
  ERR_clear_error();
  return owned;
}

// A PKCS #8 private key that spans all of `der` and can sign; null otherwise.
EvpPkeyPtr decodePkcs8(const unsigned char* der, size_t size) {
  // d2i_PKCS8_PRIV_KEY_INFO takes a long length.
  if (size > LONG_MAX) return nullptr;
  const unsigned char* cursor = der;
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(size)));
  EvpPkeyPtr key;
  // The cursor must end exactly at der + size; trailing bytes refuse the key.
  if (info && cursor == der + size) key.reset(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  // Only PKCS #8 keys are filtered here, since they may hold any key type.
  if (key && !canSign(key.get())) key.reset();
  return key;
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat status {};
  // stat follows links, so a dangling link fails and a link to a directory counts as a directory.
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

Result<X509Ptr> parsePEMCertificate(std::string_view certPEM) {
  DecodedBlock block;
  // Only the exact "CERTIFICATE" label passes; "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" give
  // the decode error.
  if (!decodeFirstBlock(certPEM, block) || std::string_view(block.type.get()) != PEM_STRING_X509) {
    return fail("failed to decode PEM certificate");
  }
  const unsigned char* der = block.bytes.get();
  // block.size came from a long, so casting it back cannot lose anything.
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block.size)));
  if (!cert) return std::unexpected(opensslError("x509: malformed certificate"));
  // Bytes after a well-formed certificate inside the block are refused.
  if (der != block.bytes.get() + block.size) return fail("x509: trailing data after the certificate");
  return cert;
}

Result<EvpPkeyPtr> parsePEMPrivateKey(std::string_view keyPEM) {
  DecodedBlock block;
  if (!decodeFirstBlock(keyPEM, block)) return fail("failed to decode PEM private key");
  const unsigned char* der = block.bytes.get();
  // The block's label is never looked at; the first reading that works wins.
  if (EvpPkeyPtr key = decodeTypeSpecific(der, block.size, "RSA")) return key;
  if (EvpPkeyPtr key = decodePkcs8(der, block.size)) return key;
  if (EvpPkeyPtr key = decodeTypeSpecific(der, block.size, "EC")) return key;
  return fail("unsupported PEM private key format");
}

std::string encodePEM(const PemBlock& block) {
  constexpr size_t kChunk = 48;  // 64 base64 characters
  // Lines of base64 rounded up, e.g. 100 bytes give (100 + 47) / 48 = 3 lines of 48, 48 and 4
  // bytes.
  const size_t lines = (block.bytes.size() + kChunk - 1) / kChunk;
  std::string text;
  // One allocation: a key's text is never left behind in a freed buffer.
  text.reserve(2 * (block.type.size() + 17) + lines * 65 + 1);
  text.append("-----BEGIN ").append(block.type).append("-----\n");
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.bytes.data());
  for (size_t at = 0; at < block.bytes.size(); at += kChunk) {
    size_t take = std::min(kChunk, block.bytes.size() - at);
    // EVP_EncodeBlock writes up to 64 characters and a terminating NUL.
    unsigned char line[65];
    // take is at most 48, so it fits an int.
    int written = EVP_EncodeBlock(line, bytes + at, static_cast<int>(take));
    text.append(reinterpret_cast<const char*>(line), static_cast<size_t>(written)).push_back('\n');
    // The stack copy of the encoded line is wiped, as it may hold key text.
    OPENSSL_cleanse(line, sizeof line);
  }
  text.append("-----END ").append(block.type).append("-----\n");
  return text;
}

}  // namespace sealkeep::auth
