#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::seal {

// Sends "sys/init" for `shares` key shares of which `threshold` unseal.
// Logs nothing.
Result<vault::InitResult> initVault(vault::Client& client, int shares, int threshold);

// Submits `keys` in order until the server reports itself unsealed, then
// sets the run flag `unsealed`. A refused key is logged and the next tried;
// running out of keys is the error "failed to unseal".
Result<void> unseal(vault::Client& client, const std::vector<std::string>& keys);

// Whether a store write of `keys` unseal keys kept every one of them: the
// write's error, or an error when it wrote fewer entries (a key that did not
// encrypt is left out of the store).
Result<void> everyKeyStored(const Result<size_t>& written, size_t keys);

// Initialises a server that never was, stores its unseal keys, installs the
// root token and unseals it. The keys exist only in the answer to the
// initialisation, so the store is checked before it and written, flushed to
// disk, right after it; either failure, or a store missing any key, ends the
// process (status 1).
Result<void> initUnsealVault(vault::Client& client, int shares, int threshold);

// Unseals a sealed server from `ukeys`, or from the key store when fewer
// than `threshold` were given, then installs `rkey` or, without it, a
// regenerated root token.
Result<void> unsealSetToken(vault::Client& client, int threshold, std::string_view rkey,
                            const std::vector<std::string>& ukeys);

}  // namespace sealkeep::seal
