#pragma once

#include <string>

#include "base/error.h"

namespace sealkeep::seal {

// The deployment hands the key store's AES-256 key over in one of these:
// the key itself as standard base64, or a file holding that text (a mounted
// Kubernetes secret, say). Never both.
inline constexpr char kStoreKeyEnv[] = "SEALKEEP_STORE_KEY";
inline constexpr char kStoreKeyFileEnv[] = "SEALKEEP_STORE_KEY_FILE";
inline constexpr size_t kStoreKeySize = 32;
// The key file holds 44 characters and some white space: it must be a
// regular file, and a larger one is not a key file.
inline constexpr size_t kMaxStoreKeyFileBytes = 4096;

// The 32 raw key bytes. Error messages name the variable at fault and never
// carry any part of the key.
Result<std::string> loadStoreKey();

// The same from another pair of variables of that form (a new store key,
// say): `keyEnv` holding the key, or `fileEnv` naming a file that does.
Result<std::string> loadStoreKeyFrom(const char* keyEnv, const char* fileEnv);

// loadStoreKey, or an error that ends the run when the key is unusable.
Result<std::string> storeKeyForRun();

}  // namespace sealkeep::seal
