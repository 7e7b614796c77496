#include "seal/store_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/log.h"
#include "base/base64.h"
#include "seal/store_key.h"

namespace sealkeep::seal {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Every failure is logged alone by the cipher step; the caller adds context.
std::unexpected<Error> logged(std::string message) {
  logLine(message);
  return fail(std::move(message));
}

// AES-256 in GCM mode with a 12-byte nonce, ready for the key and nonce.
Result<CipherCtx> newGcm(std::string_view aesKey, bool encrypt) {
  if (aesKey.size() != kStoreKeySize) {
    return logged("crypto/aes: invalid key size " + std::to_string(aesKey.size()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return logged("cipher: cannot set up AES-GCM");
  }
  return ctx;
}

}  // namespace

Result<std::string> encode(std::string_view aesKey, std::string_view keyText) {
  SK_ASSIGN_OR_RETURN(CipherCtx ctx, newGcm(aesKey, true));
  logLine("nonce size: " + std::to_string(kNonceSize));

  std::string sealed(kNonceSize + keyText.size() + kTagSize, '\0');
  unsigned char* nonce = bytesOf(sealed);
  if (RAND_bytes(nonce, kNonceSize) != 1) return logged("crypto/rand: cannot draw a nonce");

  unsigned char* out = nonce + kNonceSize;
  int written = 0;
  int final_written = 0;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytesOf(aesKey), nonce, 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written, bytesOf(keyText), static_cast<int>(keyText.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + keyText.size()) != 1) {
    return logged("cipher: encryption failed");
  }
  return base64Encode(sealed);
}

Result<std::string> decode(std::string_view aesKey, std::string_view entry) {
  Base64Decoded decoded = base64Decode(entry, true);
  if (decoded.error) return logged(decoded.error->message);
  SK_ASSIGN_OR_RETURN(CipherCtx ctx, newGcm(aesKey, false));

  const std::string& sealed = decoded.bytes;
  if (sealed.size() < static_cast<size_t>(kNonceSize)) return logged("cipher buffer size error");
  const size_t body = sealed.size() - kNonceSize;
  if (body < static_cast<size_t>(kTagSize)) return logged("cipher: message authentication failed");

  std::string_view nonce(sealed.data(), kNonceSize);
  std::string_view ciphertext(sealed.data() + kNonceSize, body - kTagSize);
  std::string tag(sealed, sealed.size() - kTagSize);
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  int final_written = 0;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytesOf(aesKey), bytesOf(nonce), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &written, bytesOf(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytesOf(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + written, &final_written) != 1) {
    return logged("cipher: message authentication failed");
  }
  return plain;
}

}  // namespace sealkeep::seal
