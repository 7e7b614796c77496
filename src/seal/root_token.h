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

// How long a root token of this run's own is asked to stay valid: a run
// killed while it holds one leaves nothing that outlives this.
inline constexpr char kOwnRootTokenTtl[] = "15m";

// Takes `obtained`, a root token the server has just handed this run (by
// initialisation or regeneration), as the run's own: it is traded first for
// an orphan token with the root policy that expires after kOwnRootTokenTtl
// (or what the server grants; the line says which), and revoked at once.
// Everything goes to `own`; the answer is the token to work with. When the
// server will not make the short-lived token, the run works on with
// `obtained` (its end revokes it) and says so.
vault::Token takeOwnRootToken(vault::Client& client, const vault::Token& obtained, OwnRootTokens& own);

// A root token regenerated from `keys` when they are at least
// `config.secretThreshold` (the -u keys, or those this run unsealed with),
// else from the key store, taken as the run's own (takeOwnRootToken). Keys
// that cannot be had end the run ("Failed to retrieve user keys: %v"), as
// does a failed regeneration; a server that refuses regeneration gets the
// line that says how to allow it.
Result<vault::Token> regainRootToken(vault::Client& client, const SealConfig& config,
                                     const std::vector<std::string>& keys, OwnRootTokens& own);

}  // namespace sealkeep::seal
