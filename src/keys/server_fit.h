#pragma once

#include <cstddef>
#include <string>

#include "seal/key_store.h"
#include "vault/records.h"

namespace sealkeep::keys {

// What a server's seal status tells of keys said to be its own. It tells
// only their number and kind against its share count, threshold and seal:
// whether they are its own shares, only submitting them would tell.
struct ServerFit {
  bool fits = false;
  std::string finding;  // one sentence, for the operator
};

// "5 unseal keys", "1 recovery key".
std::string keysText(size_t count, seal::StoredKeyKind kind);

// How `count` keys of `kind` compare with the server whose seal status is
// `status`: not initialized, another kind (recovery keys for a server that
// unseals with shares, or the other way), more keys than it gave out, or
// fewer than open it, do not fit.
ServerFit keysFitServer(size_t count, seal::StoredKeyKind kind, const vault::SealStatus& status);

// "the server <address>: initialized, sealed, 3 of 5 key shares open it
// (seal "shamir")": its seal status in words.
std::string describeServer(const std::string& address, const vault::SealStatus& status);

}  // namespace sealkeep::keys
