/*
 * Gives the keys commands an opened store and a server's seal status. Each function logs one line
 * saying why when it stops, and returns nullopt, so callers only return status 1. openStore loads
 * the store key, reads the store, and marks it complete only when every key entry opened.
 * serverSeal builds a client for the base URL and fetches the server's seal status, together with
 * describeServer's wording of it.
 */
#include "keys/opened_store.h"

#include <cctype>

#include "base/log.h"
#include "keys/server_fit.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "vault/sys.h"

namespace sealkeep::keys {

std::optional<OpenedStore> openStore(const seal::SealConfig& config) {
  const std::string name = seal::keyStoreName(config);
  Result<std::string> storeKey = seal::loadStoreKey();
  if (!storeKey) {
    logLine("Cannot use the store key: " + storeKey.error().message);
    return std::nullopt;
  }
  seal::StoreRead read = seal::readKeyStore(config, *storeKey);
  // A non-empty `missing` means there is no store to read, and it is checked before any read
  // error.
  if (!read.missing.empty()) {
    logLine("Cannot open " + name + ": " + read.missing);
    return std::nullopt;
  }
  if (read.stored.error) {
    logLine("Cannot open " + name + ": " + read.stored.error->message);
    return std::nullopt;
  }
  OpenedStore opened{.stored = std::move(read.stored), .name = name};
  // For example, 5 entries of which 3 opened gives an incomplete store and the line "2 of the 5
  // key entries … do not open".
  opened.complete = opened.stored.keys.size() == opened.stored.entries;
  if (!opened.complete) {
    logLine(std::to_string(opened.stored.entries - opened.stored.keys.size()) + " of the " +
            std::to_string(opened.stored.entries) + " key entries of " + name +
            " do not open with the store key (the lines above name them)");
  }
  return opened;
}

std::optional<ServerSeal> serverSeal(const std::string& baseUrl) {
  Result<vault::Client> client = vault::getVaultClient(baseUrl);
  if (!client) {
    logLine("Failed to initialize Vault client: " + client.error().message);
    return std::nullopt;
  }
  Result<vault::SealStatus> status = vault::sysSealStatus(*client);
  if (!status) {
    logLine("Failed to get Vault seal status: " + status.error().message);
    return std::nullopt;
  }
  std::string description = describeServer(vault::address(*client), *status);
  return ServerSeal{.client = std::move(*client), .status = *status, .description = std::move(description)};
}

// Uppercases only the first byte. The cast to unsigned char keeps bytes above 127 valid for
// toupper, and an empty string is returned as it is.
std::string capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace sealkeep::keys
