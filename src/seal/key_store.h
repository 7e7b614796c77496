#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sealkeep::seal {

// The unseal key store lives at settings.key_store below settings.vault_dir:
// a compact JSON array of encrypted entries ("null" when there are none).
std::string keyStorePath();

// Encrypts every key under `aesKey` and writes the store, flushed to disk.
// A key that cannot be encrypted is logged and left out; the result is the
// number of entries written, for callers that need every key kept. A key of
// the wrong size is refused before anything is written, so it can never
// produce an empty store reported as a success.
Result<size_t> cstorew(std::string_view aesKey, const std::vector<std::string>& keys);

// The store's keys and, at the same time, a possible error: fewer than two
// entries give the error together with whatever did decrypt.
struct StoredKeys {
  std::vector<std::string> keys;
  std::optional<Error> error;
};

// Reads and decrypts the store. Entries that do not decrypt are logged and
// skipped; callers count what came back.
StoredKeys cstorer(std::string_view aesKey);

// Makes sure keys can be stored before there are any to lose: the store key
// is usable and the store file can be opened for writing as the write will
// open it (its directory is created when missing; an existing file is left
// untouched, a file made for the check removed). Returns the store key.
Result<std::string> prepareKeyStore();

}  // namespace sealkeep::seal
