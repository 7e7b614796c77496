#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::vault {

// Revokes the client's own token (PUT "auth/token/revoke-self", answered
// 204). The client keeps the token text; every later request with it is
// refused by the server. A failure status is the VaultError.
Result<void> revokeSelf(Client& client);

// A new token without a parent, holding `policies` and expiring after `ttl`
// (a duration text such as "15m"), made with the client's token
// ("auth/token/create-orphan"). Its text is returned, never logged.
Result<std::string> createOrphanToken(Client& client, const std::vector<std::string>& policies, std::string_view ttl);

}  // namespace sealkeep::vault
