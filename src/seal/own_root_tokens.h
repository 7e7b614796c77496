#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::seal {

// A root token the run obtained itself, and what it knows of it.
struct OwnRootToken {
  vault::Token token;
  std::string accessor = {};  // "" when the server did not say
  bool expires = false;       // it dies by itself (the short-lived one a token is traded for)
};

// The root tokens a run obtained itself (the one the initialisation
// returned, one regenerated from the unseal keys, and the short-lived one
// each is traded for), which it alone knows and so must revoke before it
// ends: left behind they would stay valid, known to nobody. A step that
// obtains one adds it here, even when it fails afterwards. A token the
// operator gave (-r or VAULT_TOKEN) and the application's own token are
// never among them.
struct OwnRootTokens {
  std::vector<OwnRootToken> held;       // in the order obtained; the run may be using the last
  std::vector<OwnRootToken> unrevoked;  // traded away already, but their revocation failed
};

// Revokes `token`: by revoke-self, else, for one that would live on, by
// its accessor with one of `others` that is still valid. The error is that
// of revoke-self when no way worked.
Result<void> revokeOwnRootToken(vault::Client& client, const OwnRootToken& token,
                                const std::vector<OwnRootToken>& others);

// Revokes every token in `own` and empties it. A token that does not expire
// and whose revoke-self fails is revoked by its accessor with another token
// of `own` that is still valid. The answer is the accessors of the tokens
// that do not expire and stayed valid all the same ("unknown" for one whose
// accessor the run never learned); each failure is logged.
std::vector<std::string> revokeOwnRootTokens(vault::Client& client, OwnRootTokens& own);

// Beside the key store: the accessors of root tokens a run could not
// revoke, one a line, for the next run to revoke (accessors only: an
// accessor cannot be used to act as its token).
std::string leftoverAccessorsPath(const std::string& keyStorePath);

// Whether the file at `path` names a root token an earlier run left valid.
bool hasLeftoverRootTokens(const std::string& path);

// Adds `accessors` to the file at `path` (mode 0600, replaced whole).
Result<void> keepLeftoverAccessors(const std::string& path, const std::vector<std::string>& accessors);

// Revokes, with `token` (a root-policy token the run holds), the root tokens
// an earlier run left valid and recorded at `path`, one log line each; the
// accessors it could not revoke stay in the file. Nothing to do when the
// file is missing.
void revokeLeftoverRootTokens(vault::Client& client, const vault::Token& token, const std::string& path);

}  // namespace sealkeep::seal
