#pragma once

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::vault {

// Revokes the client's own token (PUT "auth/token/revoke-self", answered
// 204). The client keeps the token text; every later request with it is
// refused by the server. A failure status is the VaultError.
Result<void> revokeSelf(Client& client);

}  // namespace sealkeep::vault
