#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "seal/own_root_tokens.h"
#include "seal/seal_config.h"
#include "vault/client.h"

namespace sealkeep::seal {

// Byte-wise XOR of two strings of equal length; unequal lengths are an error
// "length of byte slices is not equivalent: <a> != <b>".
Result<std::string> xorBytes(std::string_view a, std::string_view b);

// Makes a new root token through the server's generate-root procedure: opens
// an attempt, hands in `keys` one by one until the server reports it
// complete, and undoes the one-time-password XOR. The token is returned, not
// installed, and never logged. An attempt this call opened that did not
// give a usable token (keys run out, a token of the wrong length, an empty
// one) is cancelled, so that the next run can start its own.
Result<std::string> regen(vault::Client& client, const std::vector<std::string>& keys);

// How long a root token of this run's own stays valid: a run killed while it
// holds one leaves nothing that outlives this.
inline constexpr char kOwnRootTokenTtl[] = "15m";

// Installs `obtained`, a root token the server has just handed this run (by
// initialisation or regeneration), traded first for an orphan token with the
// root policy that expires after kOwnRootTokenTtl; `obtained` itself is
// revoked at once. The token installed goes to `own.obtained`, and
// `obtained` to `own.unrevoked` when its revocation failed. When the server
// will not make the short-lived token, the run works on with `obtained`
// (its end revokes it) and says so.
void installOwnRootToken(vault::Client& client, std::string_view obtained, OwnRootTokens& own);

// Installs `rootToken` in the client when it is not empty (custody of it
// stays with the caller); otherwise regenerates one from `keys` and
// installs it as this run's own (installOwnRootToken, into `own`). A failed
// regeneration ends the run ("Failed to regenerate root token: %v").
Result<void> setClientToken(vault::Client& client, std::string_view rootToken, const std::vector<std::string>& keys,
                            OwnRootTokens& own);

// For a run whose token the server refuses (none given, a revoked one, one
// without the rights): a root token regenerated from `ukeys` when they are at
// least `config.secretThreshold`, else from the key store, and installed as
// the run's own (into `own`). Keys that cannot be had end the run ("Failed
// to retrieve user keys: %v"), as does a failed regeneration.
Result<void> regainRootToken(vault::Client& client, const SealConfig& config, const std::vector<std::string>& ukeys,
                             OwnRootTokens& own);

}  // namespace sealkeep::seal
