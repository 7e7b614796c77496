#include "vault/token.h"

#include "vault/call.h"

namespace sealkeep::vault {

Result<void> revokeSelf(Client& client) {
  return callForStatus(client, {.method = "PUT", .path = "auth/token/revoke-self"});
}

Result<std::string> createOrphanToken(Client& client, const std::vector<std::string>& policies, std::string_view ttl) {
  JsonArray names(policies.begin(), policies.end());
  SK_ASSIGN_OR_RETURN(const std::optional<VaultResponse> created,
                      write(client, "auth/token/create-orphan",
                            {{"policies", Json(std::move(names))}, {"ttl", Json(std::string(ttl))}}));
  if (!created || !created->Auth || created->Auth->ClientToken.empty()) {
    return fail("the server created no token", ErrorKind::parse);
  }
  return created->Auth->ClientToken;
}

}  // namespace sealkeep::vault
