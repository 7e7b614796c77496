/*
 * Manages an initial root token kept encrypted in the key store, together with a note file beside
 * the store that holds the token's accessor. `keptRootToken` opens the store and asks the server
 * about the token with lookup-self. A token the server denies is dropped from the store, and its
 * note is removed with it. `noteKeptRootToken` and `retireKeptRootToken` write and clear that
 * state around the first setup.
 */
#include "seal/kept_root_token.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/paths.h"

#include "base/log.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "vault/token.h"

namespace sealkeep::seal {
namespace {

// A failure is only logged. The entry stays in the store, and a later `keptRootToken` that is
// denied for it tries the drop again.
void dropFromStore(const SealConfig& config, const std::string& storeKey) {
  Result<bool> dropped = dropStoredRootToken(config, storeKey);
  if (!dropped) {
    logLine("Failed to remove the initial root token from " + keyStoreName(config) + ": " + dropped.error().message);
  }
}

void removeNote(const SealConfig& config) {
  const std::string path = keptRootTokenNotePath(config);
  // `ENOENT` counts as done, so removing a note that is already gone logs nothing.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    logLine("Failed to remove " + path + ": " + systemReason(errno));
  }
}

}  // namespace

std::optional<KeptRootToken> keptRootToken(vault::Client& client, const SealConfig& config) {
  Result<std::string> storeKey = loadStoreKey();
  // Without the store key the store cannot be opened, so no token is reported and nothing is
  // cleaned up.
  if (!storeKey) return std::nullopt;
  StoreRead read = readKeyStore(config, *storeKey);
  if (read.stored.rootToken.empty()) {
    // A store read whole that keeps no token: a note left is that of one
    // revoked by a run cut short before it removed the note.
    if (!read.stored.error && keptRootTokenNoted(config)) removeNote(config);
    return std::nullopt;
  }
  const vault::Token token{read.stored.rootToken};
  // The check asks the server, so each use of a kept token costs one round trip.
  Result<vault::TokenFacts> facts = vault::lookupSelf(client, token);
  if (!facts) {
    // Only the server's word that it does not know the token drops it; a
    // failure to ask leaves it for a run that can.
    if (facts.error().kind == ErrorKind::denied) {
      logLine("The initial root token kept in " + keyStoreName(config) +
              " is no longer valid: removing it from the store");
      dropFromStore(config, *storeKey);
      removeNote(config);
    } else {
      logLine("Cannot check the initial root token kept in " + keyStoreName(config) + ": " + facts.error().message);
    }
    return std::nullopt;
  }
  logLine("Using the initial root token kept in " + keyStoreName(config) + " since the init");
  return KeptRootToken{.token = token, .accessor = facts->accessor};
}

std::string keptRootTokenNotePath(const SealConfig& config) {
  return joinPath(parentDirectory(config.keyStorePath), "kept-root-token-accessor");
}

bool keptRootTokenNoted(const SealConfig& config) {
  struct stat status {};
  // `lstat` is used, so any entry at the path counts as a note, even a dangling link.
  return ::lstat(keptRootTokenNotePath(config).c_str(), &status) == 0;
}

void noteKeptRootToken(const SealConfig& config, const KeptRootToken& kept) {
  const std::string path = keptRootTokenNotePath(config);
  Result<AtomicFile> staged =
      stageFile(path, (kept.accessor.empty() ? "unknown" : kept.accessor) + "\n", 0600, NewFileMode::exactly);
  // A staging failure reaches the same log line as a failed commit.
  Result<void> noted = staged ? commitAtomicFile(*staged) : Result<void>(std::unexpected(staged.error()));
  if (!noted) logLine("Failed to note the initial root token kept in the store: " + noted.error().message);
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
  // The store rewrite needs the store key, but the note is removed whether or not the key loads.
  if (storeKey) dropFromStore(config, *storeKey);
  removeNote(config);
}

}  // namespace sealkeep::seal
