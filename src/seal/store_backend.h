#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "seal/key_store.h"
#include "seal/seal_config.h"
#include "seal/secret_store.h"
#include "vault/client.h"

namespace sealkeep::seal {

// The run's key store: the file at SealConfig::keyStorePath, or the Secret
// SealConfig::keySecret when one is named. Init, unseal and root-token
// regeneration read and write it through these alone.

// The store and its keys (StoreRead::missing when there is none).
StoreRead readKeyStore(const SealConfig& config, std::string_view aesKey);

// Whether the store may hold keys; needs no store key. A file that cannot
// be read counts as holding them; a Secret that cannot be read is the error
// (the claim before an init would meet the same refusal).
Result<bool> keyStoreMayHoldKeys(const SealConfig& config);

// How lines name the store: "the key store <path>", "the Secret <name>".
std::string keyStoreName(const SealConfig& config);

// The option that points a run at another store, for lines that say how to
// go on: "-d the directory that holds its store", or the same with -s.
std::string keyStoreOption(const SealConfig& config);

// Everything an init's keys need, made ready before the init is sent: the
// local store's reservation (the store itself, or for a Secret store where
// the keys go when the Secret cannot take them), and the Secret's claim.
struct KeysReservation {
  StoreReservation local;
  std::optional<SecretClaim> secret = std::nullopt;
  // Another run initialised the server meanwhile and its keys are in the
  // Secret: nothing is held, and no init is to be sent.
  bool initializedElsewhere = false;
};

// The local reservation (reserveKeyStore), then for a Secret store its
// claim (claimSecretStore). The error says why the keys could not be kept.
Result<KeysReservation> reserveKeys(const SealConfig& config, vault::Client& client, std::string_view aesKey,
                                    size_t keyCount);

// Stores the keys of the init, with its root token when not empty, in one
// write. Into the file: its error is plain (the caller's line ends the
// run). Into the Secret: a Secret that refuses them has them written to the
// local store file instead, and the error ends the run with a line that
// says where they are.
Result<void> storeKeys(KeysReservation& reservation, const std::vector<std::string>& keys, StoredKeyKind kind,
                       std::string_view rootToken = {});

// Rewrites the store without the init's root token, the keys untouched.
// True when it held one.
Result<bool> dropStoredRootToken(const SealConfig& config, std::string_view aesKey);

// The store re-encrypted under `newKey` in one step (rekeyKeyStore,
// rekeySecretStore), the old key accepted for that step alone.
Result<Rekeyed> rekeyStore(const SealConfig& config, std::string_view oldKey, std::string_view newKey);

// Keys given by hand put into a store that holds no entries
// (importKeyStore, importSecretStore); the number written, every one.
Result<size_t> importKeys(const SealConfig& config, std::string_view aesKey, const std::vector<std::string>& keys,
                          StoredKeyKind kind);

// After an init that was not made: lets the Secret's claim go.
void releaseKeys(KeysReservation& reservation);

}  // namespace sealkeep::seal
