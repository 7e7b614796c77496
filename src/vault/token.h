#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::vault {

// The token-store operations on the run's own root tokens: the one the
// initialisation returned or one regenerated from the unseal keys, the
// short-lived one made from it, and their accessors. All of them belong to
// the root namespace, whatever namespace the client was given, and so do
// these requests: the server makes no root token in a namespace for a
// token of its parent, and a namespace's token store knows none of them.

// Revokes `token` itself (PUT "auth/token/revoke-self", answered 204), in
// the root namespace unless `ns` says the client's (a token the
// application's login made there). A failure status is the VaultError.
Result<void> revokeSelf(Client& client, const Token& token, Namespace ns = Namespace::root);

// Revokes the token with `accessor`, with the rights of `token`
// ("auth/token/revoke-accessor"; the root policy has them).
Result<void> revokeAccessor(Client& client, const Token& token, std::string_view accessor);

// What the server says of a token it issued or looked up.
struct TokenFacts {
  std::string accessor;
  int64_t ttlSeconds = 0;  // as granted; 0 = never expires
};

// The accessor and remaining life of `token` ("auth/token/lookup-self").
Result<TokenFacts> lookupSelf(Client& client, const Token& token);

// A token the server just issued, and what it granted.
struct IssuedToken {
  Token token;
  TokenFacts facts;
};

// A new token without a parent, holding `policies` and asked to expire after
// `ttl` (a duration text such as "15m"), made with `token`
// ("auth/token/create-orphan"). The server may grant less; `facts` says what
// it granted. Its text is never logged.
Result<IssuedToken> createOrphanToken(Client& client, const Token& token, const std::vector<std::string>& policies,
                                      std::string_view ttl);

// "15m", "2m", "1h30m", "45s": the shortest reading of a whole number of
// seconds, as durations are written in Vault's configuration.
std::string durationText(int64_t seconds);

}  // namespace sealkeep::vault
