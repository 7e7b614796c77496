#include "vault/token.h"

#include "vault/call.h"

namespace sealkeep::vault {

Result<void> revokeSelf(Client& client) {
  return callForStatus(client, {.method = "PUT", .path = "auth/token/revoke-self"});
}

}  // namespace sealkeep::vault
