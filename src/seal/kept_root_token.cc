#include "seal/kept_root_token.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "seal/own_root_tokens.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "vault/token.h"

namespace sealkeep::seal {
namespace {

void dropFromStore(const SealConfig& config, const std::string& storeKey) {
  Result<bool> dropped = dropStoredRootToken(config, storeKey);
  if (!dropped) {
    logLine("Failed to remove the initial root token from " + keyStoreName(config) + ": " + dropped.error().message);
  }
}

}  // namespace

std::optional<KeptRootToken> keptRootToken(vault::Client& client, const SealConfig& config) {
  Result<std::string> storeKey = loadStoreKey();
  if (!storeKey) return std::nullopt;
  StoreRead read = readKeyStore(config, *storeKey);
  if (read.stored.rootToken.empty()) return std::nullopt;
  const vault::Token token{read.stored.rootToken};
  Result<vault::TokenFacts> facts = vault::lookupSelf(client, token);
  if (!facts) {
    // Only the server's word that it does not know the token drops it; a
    // failure to ask leaves it for a run that can.
    if (facts.error().kind == ErrorKind::denied) {
      logLine("The initial root token kept in " + keyStoreName(config) +
              " is no longer valid: removing it from the store");
      dropFromStore(config, *storeKey);
    } else {
      logLine("Cannot check the initial root token kept in " + keyStoreName(config) + ": " + facts.error().message);
    }
    return std::nullopt;
  }
  logLine("Using the initial root token kept in " + keyStoreName(config) + " since the init");
  return KeptRootToken{.token = token, .accessor = facts->accessor};
}

void noteKeptRootToken(const SealConfig& config, const KeptRootToken& kept) {
  if (kept.accessor.empty()) return;
  Result<void> noted = keepLeftoverAccessors(leftoverAccessorsPath(config.keyStorePath), {kept.accessor});
  if (!noted) logLine("Failed to record the accessor of the initial root token: " + noted.error().message);
}

void retireKeptRootToken(vault::Client& client, const SealConfig& config, const KeptRootToken& kept) {
  Result<void> revoked = vault::revokeSelf(client, kept.token);
  // A token the server no longer takes is gone already.
  if (!revoked && revoked.error().kind != ErrorKind::denied) {
    logLine("Failed to revoke the initial root token: " + revoked.error().message + "; it stays in " +
            keyStoreName(config) + " for the next run to revoke");
    return;
  }
  logLine("Revoked the initial root token: the first setup is complete");
  Result<std::string> storeKey = loadStoreKey();
  if (storeKey) dropFromStore(config, *storeKey);
  if (!kept.accessor.empty()) {
    Result<void> forgotten = forgetLeftoverAccessor(leftoverAccessorsPath(config.keyStorePath), kept.accessor);
    if (!forgotten) logLine("Failed to update the accessors of root tokens left valid: " + forgotten.error().message);
  }
}

}  // namespace sealkeep::seal
