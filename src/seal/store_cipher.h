#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl_types.h"

namespace sealkeep::seal {

// One key store entry is the base64 of nonce | AES-256-GCM ciphertext | tag,
// with no additional authenticated data.
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

// Nothing here logs: a failure's bare message is the error, and the key
// store's log says what the store has to say about it.

// AES-256-GCM set up for a key of kStoreKeySize bytes and a 12-byte nonce,
// to encrypt or to decrypt.
Result<CipherCtxPtr> storeCipher(std::string_view aesKey, bool encrypt);

// Encrypts one unseal key text under `aesKey` with a fresh random nonce,
// with a cipher from storeCipher(aesKey, true).
Result<std::string> encodeWith(EVP_CIPHER_CTX* cipher, std::string_view aesKey, std::string_view keyText);

// storeCipher and encodeWith in one.
Result<std::string> encode(std::string_view aesKey, std::string_view keyText);

// Restores the key text of one entry.
Result<std::string> decode(std::string_view aesKey, std::string_view entry);

}  // namespace sealkeep::seal
