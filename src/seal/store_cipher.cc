/*
 * Seals unseal key texts into key store entries and opens them again with AES-256-GCM. storeCipher
 * makes a context with the cipher and a 12-byte nonce length but no key. encodeWith sets the key
 * and a new nonce on each call, so one context from storeCipher(key, true) can seal many entries
 * in turn. decode builds its own decrypting context for each entry. An entry is the base64 of
 * nonce, ciphertext and tag: a 44-byte text gives 12 + 44 + 16 = 72 bytes.
 */
#include "seal/store_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "seal/store_key.h"

namespace sealkeep::seal {
namespace {

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

Result<CipherCtxPtr> storeCipher(std::string_view aesKey, bool encrypt) {
  if (aesKey.size() != kStoreKeySize) return fail("crypto/aes: invalid key size " + std::to_string(aesKey.size()));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return fail("cipher: cannot set up AES-GCM");
  }
  return ctx;
}

Result<std::string> encode(std::string_view aesKey, std::string_view keyText) {
  SK_ASSIGN_OR_RETURN(CipherCtxPtr ctx, storeCipher(aesKey, true));
  return encodeWith(ctx.get(), aesKey, keyText);
}

Result<std::string> encodeWith(EVP_CIPHER_CTX* ctx, std::string_view aesKey, std::string_view keyText) {
  // GCM output is as long as its input, so the buffer is sized once: the nonce first, the
  // ciphertext from offset 12, and the tag at 12 + keyText.size().
  std::string sealed(kNonceSize + keyText.size() + kTagSize, '\0');
  unsigned char* nonce = bytesOf(sealed);
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("crypto/rand: cannot draw a nonce");

  unsigned char* out = nonce + kNonceSize;
  int written = 0;
  int finalWritten = 0;
  // Null cipher arguments keep the AES-256-GCM cipher and nonce length set by storeCipher, so only
  // the key and the new nonce are set here.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, bytesOf(aesKey), nonce, 1) != 1 ||
      EVP_EncryptUpdate(ctx, out, &written, bytesOf(keyText), static_cast<int>(keyText.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + written, &finalWritten) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + keyText.size()) != 1) {
    return fail("cipher: encryption failed");
  }
  return base64Encode(sealed);
}

Result<std::string> decode(std::string_view aesKey, std::string_view entry) {
  Base64Decoded decoded = base64Decode(entry, true);
  if (decoded.error) return fail(decoded.error->message);
  // Base64 is checked before the key, so a malformed entry given with a short key reports the
  // base64 error.
  SK_ASSIGN_OR_RETURN(CipherCtxPtr ctx, storeCipher(aesKey, false));

  const std::string& sealed = decoded.bytes;
  if (sealed.size() < static_cast<size_t>(kNonceSize)) return fail("cipher buffer size error");
  const size_t body = sealed.size() - kNonceSize;
  // A body under 16 bytes cannot hold a tag, so it is refused as unauthenticated. For example, 27
  // bytes leave a body of 15.
  if (body < static_cast<size_t>(kTagSize)) return fail("cipher: message authentication failed");

  std::string_view nonce(sealed.data(), kNonceSize);
  std::string_view ciphertext(sealed.data() + kNonceSize, body - kTagSize);
  std::string tag(sealed, sealed.size() - kTagSize);
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  int finalWritten = 0;
  // The expected tag is set before DecryptFinal, which fails on any mismatch, so no text comes
  // back from a changed entry.
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytesOf(aesKey), bytesOf(nonce), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &written, bytesOf(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytesOf(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + written, &finalWritten) != 1) {
    return fail("cipher: message authentication failed");
  }
  return plain;
}

}  // namespace sealkeep::seal
