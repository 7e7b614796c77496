#include "seal/init_unseal.h"

#include <string>

#include "base/log.h"
#include "hashi_setup/settings.h"
#include "seal/key_store.h"
#include "seal/root_token.h"
#include "seal/store_key.h"
#include "vault/sys.h"

namespace sealkeep::seal {

Result<vault::InitResult> initVault(vault::Client& client, int shares, int threshold) {
  return vault::sysInit(client, shares, threshold);
}

Result<void> unseal(vault::Client& client, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Result<vault::SealStatus> status = vault::sysUnseal(client, key);
    if (!status) {
      logLine("Unseal error: " + status.error().message);
      continue;
    }
    if (!status->sealed) {
      unsealed = true;
      return {};
    }
  }
  return fail("failed to unseal");
}

Result<void> everyKeyStored(const Result<size_t>& written, size_t keys) {
  SK_TRY(written);
  if (*written < keys) {
    return fail("only " + std::to_string(*written) + " of the " + std::to_string(keys) +
                " unseal keys were stored");
  }
  return {};
}

Result<void> initUnsealVault(vault::Client& client, int shares, int threshold) {
  Result<std::string> store_key = prepareKeyStore();
  if (!store_key) {
    return std::unexpected(endRun("Cannot store unseal keys, not initializing vault: ", store_key.error()));
  }

  Result<vault::InitResult> init = initVault(client, shares, threshold);
  if (!init) {
    logLine("Failed to initialize vault: " + init.error().message);
    return std::unexpected(init.error());
  }
  logLine("Init successful");

  // From here on these keys are the only way to unseal the server again.
  Result<void> stored = everyKeyStored(cstorew(*store_key, init->keys_base64), init->keys_base64.size());
  if (!stored) {
    logLine("Failed to write to cstore " + stored.error().message);
    return std::unexpected(endRun("Vault is initialized but its unseal keys could not be stored"));
  }

  SK_TRY(setClientToken(client, init->root_token, init->keys_base64));
  Result<void> opened = unseal(client, init->keys_base64);
  if (!opened) {
    logLine("Failed to unseal vault: " + opened.error().message);
    return opened;
  }
  return {};
}

Result<void> unsealSetToken(vault::Client& client, int threshold, std::string_view rkey,
                            const std::vector<std::string>& ukeys) {
  std::vector<std::string> keys = ukeys;
  if (keys.size() < static_cast<size_t>(threshold)) {
    SK_ASSIGN_OR_RETURN(const std::string store_key, storeKeyForRun());
    StoredKeys stored = cstorer(store_key);
    if (stored.error) {
      logLine("Failed to retrieve unseal keys from cstore: " + stored.error->message);
      return std::unexpected(*stored.error);
    }
    if (stored.keys.size() < static_cast<size_t>(threshold)) {
      logLine("number of stored unseal keys is not sufficient");
      return fail("number of stored unseal keys is not sufficient");
    }
    keys = std::move(stored.keys);
  }

  Result<void> opened = unseal(client, keys);
  if (!opened) return std::unexpected(endRun("Failed to unseal vault: ", opened.error()));

  std::string token(rkey);
  if (token.empty()) {
    Result<std::string> regenerated = regen(client, keys);
    if (!regenerated) {
      logLine("Failed to regenerate root token: " + regenerated.error().message);
      return std::unexpected(regenerated.error());
    }
    logLine("Successfully regenerated root token");
    token = std::move(*regenerated);
  }
  return setClientToken(client, token, keys);
}

}  // namespace sealkeep::seal
