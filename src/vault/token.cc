/*
 * Performs token-store requests with a token passed in by the caller: revocation of the token
 * itself or by accessor, a self lookup, and creation of orphan tokens. All of them go to the root
 * namespace, except revokeSelf when it is told otherwise. The lookup and the creation turn the
 * server's data or auth section into TokenFacts, and durationText writes seconds in the form that
 * createOrphanToken's ttl takes.
 */
#include "vault/token.h"

#include "vault/call.h"

namespace sealkeep::vault {

Result<void> revokeSelf(Client& client, const Token& token, Namespace ns) {
  return callForStatus(
      client,
      {.method = "PUT", .path = "auth/token/revoke-self", .token = token.text, .rootNamespace = ns == Namespace::root});
}

Result<void> revokeAccessor(Client& client, const Token& token, std::string_view accessor) {
  // Any answer body from the write is dropped; only success matters.
  SK_TRY(
      write(client, token, "auth/token/revoke-accessor", {{"accessor", Json(std::string(accessor))}}, Namespace::root));
  return {};
}

Result<TokenFacts> lookupSelf(Client& client, const Token& token) {
  SK_ASSIGN_OR_RETURN(const std::optional<VaultResponse> looked,
                      read(client, token, "auth/token/lookup-self", Namespace::root));
  // No answer, or no data section, counts as a parse error rather than an empty TokenFacts.
  if (!looked || !looked->Data) return fail("the server said nothing of the token", ErrorKind::parse);
  TokenFacts facts;
  if (auto it = looked->Data->find("accessor"); it != looked->Data->end() && it->second.asString()) {
    facts.accessor = *it->second.asString();
  }
  // A ttl that is not a whole number reads as 0.
  if (auto it = looked->Data->find("ttl"); it != looked->Data->end())
    facts.ttlSeconds = wholeNumber(it->second).value_or(0);
  return facts;
}

Result<IssuedToken> createOrphanToken(Client& client, const Token& token, const std::vector<std::string>& policies,
                                      std::string_view ttl) {
  JsonArray names(policies.begin(), policies.end());
  SK_ASSIGN_OR_RETURN(const std::optional<VaultResponse> created,
                      write(client, token, "auth/token/create-orphan",
                            {{"policies", Json(std::move(names))}, {"ttl", Json(std::string(ttl))}}, Namespace::root));
  // An empty client token counts as no token issued.
  if (!created || !created->Auth || created->Auth->ClientToken.empty()) {
    return fail("the server created no token", ErrorKind::parse);
  }
  return IssuedToken{.token = Token{created->Auth->ClientToken},
                     .facts = {.accessor = created->Auth->Accessor, .ttlSeconds = created->Auth->LeaseDuration}};
}

// For example, 5400 gives 1h, then 30m, and no seconds, so "1h30m"; zero or less gives "0s".
std::string durationText(int64_t seconds) {
  if (seconds <= 0) return "0s";
  std::string text;
  if (int64_t hours = seconds / 3600; hours > 0) text += std::to_string(hours) + "h";
  if (int64_t minutes = seconds / 60 % 60; minutes > 0) text += std::to_string(minutes) + "m";
  if (int64_t rest = seconds % 60; rest > 0) text += std::to_string(rest) + "s";
  return text;
}

}  // namespace sealkeep::vault
