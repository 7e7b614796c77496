#pragma once

#include <functional>
#include <string>

#include "keys/command_line.h"
#include "seal/seal_config.h"

namespace sealkeep::keys {

// sealkeep-keys puts the run's keys in the operators' hands: the store
// it opens is the one a run with the same -d, -s and -f uses, with the same
// store key (SEALKEEP_STORE_KEY, SEALKEEP_STORE_KEY_FILE).

// rotate's new store key, in the store key's form.
inline constexpr char kNewStoreKeyEnv[] = "SEALKEEP_NEW_STORE_KEY";
inline constexpr char kNewStoreKeyFileEnv[] = "SEALKEEP_NEW_STORE_KEY_FILE";

// What a command leaves: its exit status (0 fine, 1 failed or does not fit,
// 2 refused as asked), and the text for standard output. Errors and
// warnings went to standard error, as log lines, when they happened.
// Nothing held (keys, tokens, store keys) reaches either, but export's keys
// on standard output.
struct Outcome {
  int status = 0;
  std::string out = {};
};

// The store, Secret and escrow places a run with the same options uses.
seal::SealConfig storeConfig(const KeysRequest& request);

// How many keys of which kind the store holds, and whether it keeps the
// init's root token; with -b, whether they fit that server as far as its
// seal status tells (nothing is submitted to it).
Outcome verifyKeys(const KeysRequest& request);

// Re-encrypts the store under the new store key (kNewStoreKeyEnv,
// kNewStoreKeyFileEnv) in one step.
Outcome rotateStoreKey(const KeysRequest& request);

// Puts keys given by hand into a store that holds none: the operand, or
// else `readInput()` (standard input), keys separated by white space. With
// -b they are checked against the server first; with --unseal, a sealed
// server is unsealed with them to prove them.
Outcome importKeys(const KeysRequest& request, const std::function<std::string()>& readInput);

// With --yes-print-keys, the stored keys one a line on standard output,
// then "root-token: <token>" when the store keeps one; without it, refused.
Outcome exportKeys(const KeysRequest& request);

// Writes the escrow of the stored keys to the operators' keys
// (SEALKEEP_ESCROW_KEYS), as an init does.
Outcome escrowStoredKeys(const KeysRequest& request);

// The command `request` names.
Outcome runKeysCommand(const KeysRequest& request, const std::function<std::string()>& readInput);

}  // namespace sealkeep::keys
