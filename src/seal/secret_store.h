#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/api.h"
#include "kube/secret.h"
#include "seal/key_store.h"
#include "seal/seal_config.h"
#include "vault/client.h"

namespace sealkeep::seal {

// The key store in a Kubernetes Secret of the pod's namespace
// (SealConfig::keySecret), reached with the pod's own token:
// - data "cks": the store text, exactly what the store file holds;
// - data "cks.<UTC time>": an older store that held entries, kept when an
//   init put a new one in its place;
// - the annotation kClaimAnnotation while a run initialises the server: its
//   claim, JSON {"id", "by" (host name), "at" (RFC 3339 UTC)}.
// A Secret with anything else (another data key, a "cks" that is no store,
// a store whose entries do not open with the store key, a type other than
// Opaque) is someone else's and never written.
inline constexpr char kSecretStoreKey[] = "cks";
inline constexpr char kClaimAnnotation[] = "sealkeep/init-claim";
// How often a run waiting for another's init looks at the Secret.
inline constexpr std::chrono::milliseconds kSecretPoll{2000};

// What a run read of the store, from the file or the Secret.
struct StoreRead {
  StoredKeys stored;
  // Set when there is no store to read: "there is no key store at <path>",
  // "there is no Secret <ns>/<name>", "the Secret <ns>/<name> holds no key
  // store".
  std::string missing = {};
};

// The store of the Secret; its keys as keysOfStoreText gives them.
StoreRead readSecretStore(const SealConfig& config, std::string_view aesKey);

// Whether the Secret's store has entries (a missing Secret has none); a
// Secret that cannot be read is the error. Needs no store key.
Result<bool> secretStoreHoldsEntries(const SealConfig& config);

// The Secret held by one run for its init: the claim written into it with
// its resourceVersion as the lock, so that no other run initialises the
// server meanwhile.
struct SecretClaim {
  kube::Api api;
  kube::Secret secret;  // as the claim left it
  std::string name;     // "<namespace>/<name>", for lines
};

// What a claim came to.
struct ClaimOutcome {
  std::optional<SecretClaim> claim = std::nullopt;  // held: the init may go ahead
  bool initializedElsewhere = false;                // another run initialised the server and its keys are in the Secret
};

// Claims the Secret before an init, making it (empty) when it is missing:
// proof that the keys can be written there. A claim another run holds is
// waited for, `lockWait` at most (logged once), until the Secret holds keys
// (then, when the server is initialised, `initializedElsewhere`), or the
// claim goes or grows older than kStoreLockWait (a run that died: it is
// taken over). A Secret that holds an older store is claimed too; the
// commit keeps that store. The error says why the Secret cannot be used
// (its owner, a refusal, the wait); the server has not been touched.
Result<ClaimOutcome> claimSecretStore(const SealConfig& config, vault::Client& client, std::string_view aesKey,
                                      std::chrono::milliseconds lockWait = kStoreLockWait);

// Puts `text` (a store text of the run's keys) into the claimed Secret and
// lets the claim go, the store it held kept beside under "cks.<UTC time>"
// when it had entries. A Secret changed meanwhile is read again and the
// write made on it, unless it became someone else's. The error is the
// refusal; nothing was written.
Result<void> commitSecretStore(SecretClaim& claim, std::string_view text, std::string_view aesKey);

// Rewrites the Secret's store without the init's root token, on the
// resourceVersion read; true when it held one.
Result<bool> dropSecretStoreRootToken(const SealConfig& config, std::string_view aesKey);

// Re-encrypts the Secret's store under `newKey` in one replace on the
// resourceVersion read; a Secret changed meanwhile is the error, and
// nothing is written, and so is a Secret a run has claimed for its init.
// Every entry must open with `oldKey`. The older stores
// it keeps ("cks.<UTC time>") are left as they are, and named.
Result<Rekeyed> rekeySecretStore(const SealConfig& config, std::string_view oldKey, std::string_view newKey);

// Puts `text` (a store text of keys given by hand) into the Secret when its
// store holds no entries: the Secret is made when missing, else replaced on
// its resourceVersion. A Secret with entries, someone else's, or claimed by
// a run's init is never written (the error says which).
Result<void> importSecretStore(const SealConfig& config, std::string_view text, std::string_view aesKey);

// Lets the claim go after an init that did not happen, so that the next run
// need not wait for it; a failure is logged.
void releaseSecretClaim(SecretClaim& claim);

}  // namespace sealkeep::seal
