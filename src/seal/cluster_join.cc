/*
 * Keeps the run from initialising a node of integrated storage that may be about to join the
 * cluster whose keys the store already holds, and waits for such a node to unseal once it is let
 * in. Both awaitClusterJoin overloads only work out whether the store holds keys and what to call
 * it in the log, then share awaitJoin. awaitUnsealOnJoin wraps awaitUnsealed with log lines. Every
 * wait reads the shared waitClock and sleeps one poll before each request, so the first request
 * comes one interval after the start.
 */
#include "seal/cluster_join.h"

#include <string>

#include "base/log.h"
#include "base/wait_clock.h"
#include "seal/key_store.h"
#include "seal/store_backend.h"
#include "vault/sys.h"

namespace sealkeep::seal {
namespace {

// An empty optional means initialise, a health means the node joined, and an error ends the run.
// Seal status is asked for once, only for its storage type.
Result<std::optional<vault::HealthStatus>> awaitJoin(vault::Client& client, bool storeHoldsKeys,
                                                     const std::string& storeName, std::chrono::milliseconds wait,
                                                     std::chrono::milliseconds poll) {
  // A store without keys belongs to no server yet: nothing to join.
  if (!storeHoldsKeys) return std::nullopt;
  Result<vault::SealStatus> status = vault::sysSealStatus(client);
  if (!status) return std::unexpected(endRun("Failed to get Vault seal status: ", status.error()));
  // Only integrated storage has nodes that join: the nodes of any other
  // storage share it, and see an initialisation as soon as it is made.
  if (status->storage_type != "raft") return std::nullopt;

  logLine("Vault is not initialized, uses integrated storage and " + storeName + " holds unseal keys: waiting up to " +
          secondsText(wait) + " for it to join a cluster");
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + wait;
  // Each pass sleeps first, so with the defaults (30 s wait, 250 ms poll) about 120 health
  // requests fit in the wait. A health request that fails is not an error here: the loop just asks
  // again.
  while (clock.now() < deadline) {
    clock.sleep(poll);
    Result<vault::HealthStatus> health = vault::sysHealth(client);
    if (health && health->Initialized) {
      logLine("Vault joined a cluster: " + vault::printHealth(*health));
      return *health;
    }
  }
  return std::unexpected(
      endRun("Not initializing vault: it is still not initialized after " + secondsText(wait) +
             ", while the key store holds unseal keys and vault uses integrated storage; it may be a node waiting to "
             "join the cluster those keys unseal, and initializing it would make a second cluster. Run again once that "
             "cluster's leader is unsealed; to initialize a new server here, move the key store away first"));
}

}  // namespace

Result<std::optional<vault::HealthStatus>> awaitClusterJoin(vault::Client& client, std::string_view storePath,
                                                            std::chrono::milliseconds wait,
                                                            std::chrono::milliseconds poll) {
  return awaitJoin(client, keyStoreHoldsEntries(storePath), "the key store " + std::string(storePath), wait, poll);
}

Result<std::optional<vault::HealthStatus>> awaitClusterJoin(vault::Client& client, const SealConfig& config,
                                                            std::chrono::milliseconds wait,
                                                            std::chrono::milliseconds poll) {
  // A store that cannot be checked ends the run before the server is asked anything about joining.
  Result<bool> holds = keyStoreMayHoldKeys(config);
  if (!holds) return std::unexpected(endRun("Cannot store unseal keys, not initializing vault: ", holds.error()));
  return awaitJoin(client, *holds, keyStoreName(config), wait, poll);
}

// A sealed node that has taken the threshold of keys but shows progress 0 is waiting to be let in;
// a node still being given keys shows progress above 0.
bool unsealsOnJoin(const vault::SealStatus& answer) { return answer.sealed && answer.progress == 0; }

Result<bool> awaitUnsealOnJoin(vault::Client& client, std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  logLine("Vault took the unseal keys and is still sealed while it joins its cluster: waiting up to " +
          secondsText(wait) + " for it to unseal");
  Result<bool> opened = awaitUnsealed(client, wait, poll);
  if (!opened) {
    logLine("Vault stopped answering while it joins its cluster: " + opened.error().message);
  } else if (!*opened) {
    logLine("Vault did not unseal within " + secondsText(wait) + " of taking the unseal keys");
  }
  // The result is passed on unchanged; the lines only report it.
  return opened;
}

Result<bool> awaitUnsealed(vault::Client& client, std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + wait;
  while (clock.now() < deadline) {
    clock.sleep(poll);
    Result<vault::SealStatus> status = vault::sysSealStatus(client);
    if (status && !status->sealed) return true;
    // A node that no longer answers would only make each poll wait out
    // its time limit.
    if (!status && status.error().kind == ErrorKind::transport) return std::unexpected(status.error());
  }
  return false;
}

}  // namespace sealkeep::seal
