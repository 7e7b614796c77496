/*
 * Sends each key-store operation either to the Secret or to the key store file at keyStorePath,
 * choosing the Secret only when the config names one. Reserving always takes the local file
 * reservation first, and only then, for a Secret, a claim on it. storeKeys commits to whichever
 * was reserved; releaseKeys lets a Secret claim go and leaves the local reservation alone. When
 * the Secret refuses the keys after an init, they are written to the local file, and the run still
 * ends with an error that says where they are.
 */
#include "seal/store_backend.h"

#include "base/log.h"
#include "seal/init_unseal.h"

namespace sealkeep::seal {
namespace {

// An empty keySecret selects the file store.
bool usesSecret(const SealConfig& config) { return !config.keySecret.empty(); }

std::string keysWord(StoredKeyKind kind) { return kind == StoredKeyKind::recovery ? "recovery keys" : "unseal keys"; }

}  // namespace

StoreRead readKeyStore(const SealConfig& config, std::string_view aesKey) {
  if (usesSecret(config)) return readSecretStore(config, aesKey);
  // The file is read even when absent; `missing` is set only then, and `stored` keeps whatever
  // cstorer returned.
  StoreRead read{.stored = cstorer(config.keyStorePath, aesKey)};
  if (!keyStoreExists(config.keyStorePath)) read.missing = "there is no key store at " + config.keyStorePath;
  return read;
}

Result<bool> keyStoreMayHoldKeys(const SealConfig& config) {
  if (usesSecret(config)) return secretStoreHoldsEntries(config);
  return keyStoreHoldsEntries(config.keyStorePath);
}

std::string keyStoreName(const SealConfig& config) {
  return usesSecret(config) ? "the Secret " + config.keySecret : "the key store " + config.keyStorePath;
}

std::string keyStoreOption(const SealConfig& config) {
  return usesSecret(config) ? "-s the Secret that holds its store" : "-d the directory that holds its store";
}

Result<KeysReservation> reserveKeys(const SealConfig& config, vault::Client& client, std::string_view aesKey,
                                    size_t keyCount) {
  KeysReservation reservation;
  // The local reservation is made even when a Secret is used, because it is the file that
  // storeKeys falls back to.
  SK_ASSIGN_OR_RETURN(reservation.local, reserveKeyStore(config.keyStorePath, aesKey, keyCount));
  if (!usesSecret(config)) return reservation;
  SK_ASSIGN_OR_RETURN(ClaimOutcome claimed, claimSecretStore(config, client, aesKey));
  reservation.secret = std::move(claimed.claim);
  // Carries the claim's finding that another run already initialised the server, so the caller can
  // unseal instead of running an init.
  reservation.initializedElsewhere = claimed.initializedElsewhere;
  return reservation;
}

Result<void> storeKeys(KeysReservation& reservation, const std::vector<std::string>& keys, StoredKeyKind kind,
                       std::string_view rootToken) {
  if (!reservation.secret) {
    // Without a claim the keys go to the file; everyKeyStored checks the entries written against
    // keys.size().
    return everyKeyStored(commitKeyStore(reservation.local, keys, kind, rootToken), keys.size());
  }
  SecretClaim& claim = *reservation.secret;
  // Encrypted with the key held by the local reservation, so the Secret text and any rescue file
  // open with the same key.
  StoreText text = storeText(reservation.local.key, keys, kind, rootToken);
  Result<void> committed = commitSecretStore(claim, text.text, reservation.local.key);
  if (committed) {
    logLine("Stored the " + keysWord(kind) + " in the Secret " + claim.name);
    return everyKeyStored(text.entries, keys.size());
  }
  logLine("Failed to store the " + keysWord(kind) + " in the Secret " + claim.name + ": " + committed.error().message +
          "; writing them to the key store file " + reservation.local.target);
  // The rescue writes the same keys, kind and root token into the reserved file.
  Result<void> rescued = everyKeyStored(commitKeyStore(reservation.local, keys, kind, rootToken), keys.size());
  if (!rescued) {
    return std::unexpected(
        endRun("Vault is initialized but its " + keysWord(kind) + " could be stored neither in the Secret " +
               claim.name + " nor in the key store file " + reservation.local.target + ": " + rescued.error().message));
  }
  // Even after a rescue that worked, an error is returned so that the run stops and the message
  // says where the keys are.
  return std::unexpected(endRun("Vault is initialized but its " + keysWord(kind) +
                                " could not be stored in the Secret " + claim.name +
                                ": they are in the key store file " + reservation.local.target +
                                ", encrypted with the store key; put that file into the Secret as its data \"" +
                                kSecretStoreKey + "\" before the next run"));
}

Result<bool> dropStoredRootToken(const SealConfig& config, std::string_view aesKey) {
  if (usesSecret(config)) return dropSecretStoreRootToken(config, aesKey);
  return dropKeyStoreRootToken(config.keyStorePath, aesKey);
}

Result<Rekeyed> rekeyStore(const SealConfig& config, std::string_view oldKey, std::string_view newKey) {
  if (usesSecret(config)) return rekeySecretStore(config, oldKey, newKey);
  return rekeyKeyStore(config.keyStorePath, oldKey, newKey);
}

Result<size_t> importKeys(const SealConfig& config, std::string_view aesKey, const std::vector<std::string>& keys,
                          StoredKeyKind kind) {
  // Every key is encrypted before any store is touched; if fewer entries come out than keys went
  // in, no store is written.
  StoreText text = storeText(aesKey, keys, kind);
  if (text.entries < keys.size()) {
    return fail("only " + std::to_string(text.entries) + " of the " + std::to_string(keys.size()) +
                " keys could be encrypted; nothing was written");
  }
  if (usesSecret(config)) {
    SK_TRY(importSecretStore(config, text.text, aesKey));
  } else {
    SK_TRY(importKeyStore(config.keyStorePath, aesKey, text.text));
  }
  return text.entries;
}

void releaseKeys(KeysReservation& reservation) {
  // Only a Secret claim needs releasing; the local reservation is not touched here.
  if (reservation.secret) releaseSecretClaim(*reservation.secret);
}

}  // namespace sealkeep::seal
