/*
 * Runs the operator commands on the same key store a run with the same options uses. storeConfig
 * turns -d, -s and -f into paths and a Secret name. Each command opens, rekeys or escrows that
 * store and returns an Outcome: main writes its text to standard output and exits with its status.
 * Failures are logged where they happen, and the failing step returns status 1 at once, so no
 * later step acts on a store that did not load. runKeysCommand picks the command by name.
 */
#include "keys/keys_tool.h"

#include "base/log.h"
#include "base/paths.h"
#include "keys/opened_store.h"
#include "keys/server_fit.h"
#include "kube/api.h"
#include "seal/escrow.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"

namespace sealkeep::keys {
namespace {

// Puts ", " between names and nothing before the first: {"a", "b"} gives "a, b", and an empty list
// gives "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

// An empty -d falls back to kDefaultVaultDir and an empty -f to kCaCertPath. Both the key store
// and the escrow directory sit under that directory. The kube API is a lambda that holds its own
// copy of the CA path, so no client is built until something calls it, and the path stays valid
// after `request` is gone.
seal::SealConfig storeConfig(const KeysRequest& request) {
  const std::string dir = request.d.empty() ? std::string(seal::kDefaultVaultDir) : request.d;
  const std::string caCertPath = request.f.empty() ? std::string(kube::kCaCertPath) : request.f;
  return {.keyStorePath = joinPath(dir, seal::kDefaultKeyStore),
          .keySecret = request.s,
          .kubeApi = [caCertPath] { return kube::inClusterApi({.caCertPath = caCertPath}); },
          .escrowDir = joinPath(dir, seal::kEscrowDir)};
}

// The old key comes from the usual store key variables and the new one from kNewStoreKeyEnv or
// kNewStoreKeyFileEnv. Both keys must load, and they must differ, before rekeyStore is called.
// Every refusal before that call leaves the store's file byte for byte as it was.
Outcome rotateStoreKey(const KeysRequest& request) {
  const seal::SealConfig config = storeConfig(request);
  Result<std::string> oldKey = seal::loadStoreKey();
  if (!oldKey) {
    logLine("Cannot use the store key: " + oldKey.error().message);
    return {1};
  }
  Result<std::string> newKey = seal::loadStoreKeyFrom(kNewStoreKeyEnv, kNewStoreKeyFileEnv);
  if (!newKey) {
    logLine("Cannot use the new store key: " + newKey.error().message);
    return {1};
  }
  // Compares the loaded keys, not where they came from. A new key equal to the old one would
  // re-encrypt the store under the key it already has, so it is refused before the store is
  // touched.
  if (*newKey == *oldKey) {
    logLine(std::string("The new store key is the store key itself: nothing was changed; set ") + kNewStoreKeyEnv +
            " or " + kNewStoreKeyFileEnv + " to a key of its own (openssl rand -base64 32)");
    return {1};
  }
  // The name is taken before the rekey so the failure message can name the store.
  const std::string name = seal::keyStoreName(config);
  Result<seal::Rekeyed> rekeyed = seal::rekeyStore(config, *oldKey, *newKey);
  if (!rekeyed) {
    logLine("Cannot re-encrypt " + name + " under the new store key: " + rekeyed.error().message);
    return {1};
  }
  Outcome outcome;
  // The count is of entries, not keys. In the tests, a store holding three keys and a root token
  // reports 4. The message warns that runs now need the new key.
  outcome.out = "Re-encrypted the " + std::to_string(rekeyed->entries) + " entries of " + name +
                " under the new store key, which runs must be given from now on (" + seal::kStoreKeyEnv + " or " +
                seal::kStoreKeyFileEnv + "); the old key opens none of them.\n";
  // Lists the entries rekeyStore did not re-encrypt, which still open only with the keys they were
  // written with.
  if (!rekeyed->leftAsTheyAre.empty()) {
    outcome.out +=
        "Left as they were, under the keys they were written with: " + joinNames(rekeyed->leftAsTheyAre) + ".\n";
  }
  return outcome;
}

// The refusal comes before the store is opened, so without --yes-print-keys no store key is even
// loaded. It returns 2, not 1, to mark a refusal asked for rather than a failure.
Outcome exportKeys(const KeysRequest& request) {
  if (!request.printKeys) {
    logLine(
        "Not printing the keys: export writes every stored key to standard output, and whoever sees them can open "
        "vault; give --yes-print-keys to do so");
    return {2};
  }
  std::optional<OpenedStore> opened = openStore(storeConfig(request));
  if (!opened) return {1};
  const seal::StoredKeys& stored = opened->stored;
  logLine("Warning: printing the " + keysText(stored.keys.size(), stored.kind) +
          (stored.rootToken.empty() ? "" : " and the initial root token") + " of " + opened->name +
          " on standard output: whoever sees them can open vault");
  // An incomplete store still prints the keys that opened, but exits 1 so the output is not taken
  // for the whole set.
  Outcome outcome{.status = opened->complete ? 0 : 1};
  for (const std::string& key : stored.keys) outcome.out += key + "\n";
  // The root token, when kept, comes after the keys on a line of its own, starting with
  // kRootTokenMark.
  if (!stored.rootToken.empty()) outcome.out += std::string(seal::kRootTokenMark) + " " + stored.rootToken + "\n";
  return outcome;
}

// Without -b the threshold defaults to 1, so the plan is bounded only by the store's key count.
// With -b it is the server's threshold, and a server that cannot be queried stops the command
// before anything is written.
Outcome escrowStoredKeys(const KeysRequest& request) {
  const seal::SealConfig config = storeConfig(request);
  std::optional<OpenedStore> opened = openStore(config);
  if (!opened) return {1};
  const seal::StoredKeys& stored = opened->stored;
  Outcome outcome;
  // Without the server, only the store's own count bounds the plan.
  int threshold = 1;
  if (!request.b.empty()) {
    std::optional<ServerSeal> server = serverSeal(request.b);
    if (!server) return {1};
    // The server's threshold is narrowed to int for escrowPlan.
    threshold = static_cast<int>(server->status.t);
    outcome.out += capitalized(server->description) + ".\n";
  } else {
    outcome.out +=
        "Whether the operators together hold enough shares to open vault depends on its threshold, which "
        "only the server tells (-b).\n";
  }
  // escrowPlan returns three kinds of result: an error, an empty optional when there is no
  // operator key directory, or a plan.
  Result<std::optional<seal::EscrowPlan>> plan =
      seal::escrowPlan(config.escrowDir, static_cast<int>(stored.keys.size()), threshold);
  // An empty plan gets its own message, naming the variable to set.
  if (plan && !*plan) {
    logLine(std::string("Nothing to escrow to: set ") + seal::kEscrowKeysEnv +
            " to the directory of the operators' public keys (one <name>.asc each)");
    return {1};
  }
  // An error from escrowPlan is carried into `written`, so one log line covers a failure of either
  // step.
  Result<std::vector<std::string>> written =
      plan ? seal::writeEscrow(**plan, stored.keys) : Result<std::vector<std::string>>(std::unexpected(plan.error()));
  if (!written) {
    logLine("Cannot escrow the keys of " + opened->name + ": " + written.error().message);
    return {1};
  }
  outcome.out += "Escrowed one of the " + keysText(stored.keys.size(), stored.kind) + " of " + opened->name +
                 " to each operator key: " + joinNames(*written) + ".\n";
  return outcome;
}

// Any command not matched by name runs the escrow.
Outcome runKeysCommand(const KeysRequest& request, const std::function<std::string()>& readInput) {
  if (request.command == "verify") return verifyKeys(request);
  if (request.command == "rotate") return rotateStoreKey(request);
  if (request.command == "import") return importKeys(request, readInput);
  if (request.command == "export") return exportKeys(request);
  return escrowStoredKeys(request);
}

}  // namespace sealkeep::keys
