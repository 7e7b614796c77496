#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep::seal {

// One key store entry is the base64 of nonce | AES-256-GCM ciphertext | tag,
// with no additional authenticated data.
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

// Encrypts one unseal key text under `aesKey` with a fresh random nonce.
// Logs "nonce size: 12" for every key, and any failure's bare message.
Result<std::string> encode(std::string_view aesKey, std::string_view keyText);

// Restores the key text of one entry. A failure's bare message is logged.
Result<std::string> decode(std::string_view aesKey, std::string_view entry);

}  // namespace sealkeep::seal
