#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "seal/key_store.h"
#include "seal/seal_config.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::keys {

// What the commands share: the store opened, and the server's seal status.

struct OpenedStore {
  seal::StoredKeys stored;
  std::string name;       // "the key store <path>", "the Secret <name>"
  bool complete = false;  // every key entry opened
};

// The store of `config`, opened with the store key. When it cannot be (no
// store key, no store, not one entry opening), a line says why and there is
// nothing; an entry that does not open is logged by position, and the store
// is not complete.
std::optional<OpenedStore> openStore(const seal::SealConfig& config);

struct ServerSeal {
  vault::Client client;
  vault::SealStatus status;
  std::string description;  // describeServer's words
};

// The seal status of the server at `baseUrl` (a client set up as a run's,
// from the VAULT_* environment); a line says why when it cannot be had.
std::optional<ServerSeal> serverSeal(const std::string& baseUrl);

std::string capitalized(std::string text);

}  // namespace sealkeep::keys
