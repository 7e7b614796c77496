/*
 * Keeps the seal key store in a Kubernetes Secret and coordinates runs that might initialise the
 * same server at once. Each public function opens the API through config.kubeApi, reads the
 * Secret, judges it with examine, and writes back with replaceSecret on the Secret as read, so a
 * write made after someone else's change comes back as a conflict. For an init, claimSecretStore
 * writes a claim annotation, and the SecretClaim it returns carries the API handle and the Secret
 * as last written. commitSecretStore or releaseSecretClaim must follow; both remove the annotation
 * and update that SecretClaim. The claim loop retries conflicts until its deadline, while commit
 * and root-token removal re-read and retry at most kCommitTries times.
 */
#include "seal/secret_store.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/wait_clock.h"
#include "vault/sys.h"

namespace sealkeep::seal {
namespace {

// Label set on the Secrets this file creates (placeholder).
constexpr char kManagedBy[] = "app.kubernetes.io/managed-by";
// A Secret changing under every write is someone else's doing: a few tries.
constexpr int kCommitTries = 3;

// Both formats used here fit the 32-byte buffer: "%Y-%m-%dT%H:%M:%SZ" gives 20 characters and
// "%Y%m%dT%H%M%SZ" gives 16, for four-digit years.
std::string formatTime(std::time_t time, const char* format) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

// Inverse of formatTime with the claim format: the whole text must match, and timegm reads the
// fields as UTC. Empty, partial or trailing text gives nullopt, which stale treats as a stale
// claim.
std::optional<std::time_t> parseTime(const std::string& text) {
  std::tm utc{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&utc);
}

// Passing one byte less than the buffer keeps a terminating zero even if gethostname truncates.
std::string hostName() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown host";
  return name;
}

// The run's claim id: 12 random bytes as 24 lowercase hex characters, or "<pid>-<seconds>" when
// RAND_bytes fails.
std::string randomId() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High nibble first, so the byte 0xa7 becomes "a7".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Another run's claim, as its annotation reads.
struct Claim {
  std::string id;
  std::string by;
  std::string at;
  // The parsed "at"; nullopt when it is absent, not a string, or malformed.
  std::optional<std::time_t> made;
};

// Gives nullopt only when the annotation is absent. A present but unreadable annotation gives a
// Claim with empty fields and no time. Values are passed through cutLogText because they end up in
// log and error lines.
std::optional<Claim> claimOf(const kube::Secret& secret) {
  auto found = secret.annotations.find(kClaimAnnotation);
  if (found == secret.annotations.end()) return std::nullopt;
  Claim claim;
  // A claim that cannot be read is one nobody can finish: a stale one.
  if (Result<Json> json = parseJson(found->second); json && json->asObject()) {
    // Pairs each JSON key with the Claim field it fills; non-string values leave that field empty.
    for (auto [key, field] : {std::pair{"id", &claim.id}, {"by", &claim.by}, {"at", &claim.at}}) {
      if (const Json* value = json->find(key); value && value->asString()) *field = cutLogText(*value->asString());
    }
  }
  claim.made = parseTime(claim.at);
  return claim;
}

bool stale(const Claim& claim) {
  if (!claim.made) return true;
  // A claim is stale once it is older than kStoreLockWait in whole seconds. A claim dated in the
  // future gives a negative age and does not go stale until that time has passed.
  return std::time(nullptr) - *claim.made > std::chrono::duration_cast<std::chrono::seconds>(kStoreLockWait).count();
}

// Writes "at" in the format parseTime reads, so other runs can measure the claim's age.
std::string claimText(const std::string& id) {
  return toJsonText(
      Json(JsonObject{{"id", id}, {"by", hostName()}, {"at", formatTime(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ")}}));
}

// What the Secret holds, as this tool sees it.
struct Examined {
  std::string foreign;  // why it is someone else's; "" when it is a store of this tool's
  size_t entries = 0;   // of its store
  std::optional<Claim> claim;
};

// True for older stores kept under "cks.<time>" (commitSecretStore); false for "cks" itself.
bool keptStoreKey(const std::string& key) { return key.starts_with(std::string(kSecretStoreKey) + "."); }

// The claim is read before any check, so it is known even for a foreign Secret. Kept "cks.*"
// stores are accepted by their key and never opened. A Secret without "cks" is this tool's, with
// zero entries.
Examined examine(const kube::Secret& secret, std::string_view aesKey) {
  Examined seen;
  seen.claim = claimOf(secret);
  if (!secret.type.empty() && secret.type != "Opaque") {
    seen.foreign = "it is of the type \"" + cutLogText(secret.type) + "\"";
    return seen;
  }
  for (const auto& [key, value] : secret.data) {
    if (key != kSecretStoreKey && !keptStoreKey(key)) {
      // By its key alone: the value is someone's secret.
      seen.foreign = "it holds the data \"" + cutLogText(key) + "\"";
      return seen;
    }
  }
  auto store = secret.data.find(kSecretStoreKey);
  if (store == secret.data.end()) return seen;
  // A nullopt count means the store did not open with aesKey.
  std::optional<size_t> entries = entriesOpening(store->second, aesKey);
  if (!entries) {
    Result<Json> json = parseJson(store->second);
    // Null or an array counts as store-shaped, and only chooses which reason the message gives.
    const bool storeShaped = json && (json->isNull() || json->asArray());
    seen.foreign = storeShaped ? std::string("its key store does not open with the store key")
                               : std::string("its data \"") + kSecretStoreKey + "\" is no key store";
    return seen;
  }
  seen.entries = *entries;
  return seen;
}

Result<kube::Api> openApi(const SealConfig& config) {
  // Fails without any call when no API maker was set.
  if (!config.kubeApi) return fail("no way to the Kubernetes API server was given");
  Result<kube::Api> api = config.kubeApi();
  if (!api) return std::unexpected(wrapError("cannot reach the Kubernetes API server: ", api.error()));
  return api;
}

Error apiFailure(std::string what, const kube::ApiError& error) {
  return wrapError(std::move(what), kube::toError(error));
}

// The empty Secret whose creation only makes it exist: the claim comes next.
kube::Secret placeholder(const std::string& name) {
  return kube::Secret{.name = name, .labels = {{kManagedBy, "sealkeep"}}};
}

// Whether the server reports itself initialised now.
Result<bool> initializedNow(vault::Client& client) {
  // Asks the server's health endpoint whether it is initialised.
  Result<vault::HealthStatus> health = vault::sysHealth(client);
  if (!health) return std::unexpected(wrapError("cannot tell whether another run initialized vault: ", health.error()));
  return health->Initialized;
}

std::string localHint(const SealConfig& config) {
  // Adds the hint only when the key store file exists and holds entries, so a missing or empty
  // Secret message points to keys kept locally.
  if (!keyStoreExists(config.keyStorePath) || !keyStoreHoldsEntries(config.keyStorePath)) return "";
  return " (the key store file " + config.keyStorePath +
         " holds keys: a run keeps there those the Secret could not take)";
}

}  // namespace

// Two not-found cases set both `missing` and a notFound error: no Secret at all, or no usable
// store in it. Any other read failure sets only the error.
StoreRead readSecretStore(const SealConfig& config, std::string_view aesKey) {
  StoreRead read;
  Result<kube::Api> api = openApi(config);
  if (!api) {
    read.stored.error = api.error();
    return read;
  }
  const std::string name = kube::secretName(*api, config.keySecret);
  kube::Reply<kube::Secret> found = kube::getSecret(*api, config.keySecret);
  if (!found && found.error().failure == kube::Failure::notFound) {
    read.missing = "there is no Secret " + name + localHint(config);
    read.stored.error = makeError("the Secret " + name + " does not exist", ErrorKind::notFound);
    return read;
  }
  if (!found) {
    read.stored.error = apiFailure("cannot read the Secret " + name + ": ", found.error());
    return read;
  }
  auto store = found->data.find(kSecretStoreKey);
  // Comparing with optional(0) treats only a store that opens and has zero entries as missing. A
  // store that does not open goes on to keysOfStoreText.
  if (store == found->data.end() || entriesOpening(store->second, aesKey) == std::optional<size_t>(0)) {
    read.missing = "the Secret " + name + " holds no key store" + localHint(config);
    read.stored.error = makeError("the Secret " + name + " holds no unseal keys", ErrorKind::notFound);
    return read;
  }
  read.stored = keysOfStoreText(store->second, aesKey);
  return read;
}

// Judges only the JSON shape, so no store key is needed. Blank text, null or "[]" count as empty.
// Text that is not JSON, and any other JSON such as "{}", count as holding entries.
Result<bool> secretStoreHoldsEntries(const SealConfig& config) {
  SK_ASSIGN_OR_RETURN(kube::Api api, openApi(config));
  kube::Reply<kube::Secret> found = kube::getSecret(api, config.keySecret);
  if (!found && found.error().failure == kube::Failure::notFound) return false;
  if (!found) {
    return std::unexpected(
        apiFailure("cannot read the Secret " + kube::secretName(api, config.keySecret) + ": ", found.error()));
  }
  auto store = found->data.find(kSecretStoreKey);
  if (store == found->data.end() || isBlank(store->second)) return false;
  Result<Json> json = parseJson(store->second);
  const JsonArray* entries = json ? json->asArray() : nullptr;
  return !json || !(json->isNull() || (entries && entries->empty()));
}

Result<ClaimOutcome> claimSecretStore(const SealConfig& config, vault::Client& client, std::string_view aesKey,
                                      std::chrono::milliseconds lockWait) {
  SK_ASSIGN_OR_RETURN(kube::Api api, openApi(config));
  const std::string name = kube::secretName(api, config.keySecret);
  // One id is used for the whole loop, so a claim this run wrote whose reply was lost is
  // recognised on the next read.
  const std::string id = randomId();
  const WaitClock& clock = waitClock();
  // The wait is measured on waitClock, which can be replaced.
  const auto deadline = clock.now() + lockWait;
  bool waitLogged = false;
  while (true) {
    kube::Reply<kube::Secret> found = kube::getSecret(api, config.keySecret);
    // A missing Secret is created empty, then read again on the next pass; the claim is written on
    // that read.
    if (!found && found.error().failure == kube::Failure::notFound) {
      kube::Reply<kube::Secret> created = kube::createSecret(api, placeholder(config.keySecret));
      // Made by this run or, at the same moment, by another: read it again.
      if (created || created.error().failure == kube::Failure::conflict) continue;
      return std::unexpected(apiFailure("cannot create the Secret " + name + ": ", created.error()));
    }
    if (!found) return std::unexpected(apiFailure("cannot read the Secret " + name + ": ", found.error()));

    const Examined seen = examine(*found, aesKey);
    if (!seen.foreign.empty()) {
      return fail("the Secret " + name + " is not a key store of this tool (" + seen.foreign +
                  "); it is left as it is: give -s another name, or remove it if nothing needs it");
    }
    if (seen.claim && seen.claim->id == id) {
      // This run's own claim, whose answer was lost and the write retried.
      return ClaimOutcome{.claim = SecretClaim{.api = std::move(api), .secret = std::move(*found), .name = name}};
    }
    // Keys: those of another run's init that has just finished, or an
    // older store for a server that was made anew.
    if (seen.entries > 0) {
      // Only a server that reports itself initialised ends the wait. Entries alone may be an older
      // store, which is claimed over and kept by the commit.
      SK_ASSIGN_OR_RETURN(const bool initialized, initializedNow(client));
      if (initialized) return ClaimOutcome{.initializedElsewhere = true};
    }
    if (seen.claim && !stale(*seen.claim)) {
      if (clock.now() >= deadline) {
        return fail("waited " + secondsText(lockWait) + " for another run (" + seen.claim->by +
                    "), which claimed the Secret " + name + " at " + seen.claim->at +
                    ", to initialize vault and store its keys there");
      }
      if (!waitLogged) {
        logLine("Waiting up to " + secondsText(lockWait) + " for another run (" + seen.claim->by +
                "), which claimed the Secret " + name + " at " + seen.claim->at +
                " to initialize vault, to store its keys there");
        waitLogged = true;
      }
      // Sleeps kSecretPoll or whatever remains before the deadline, whichever is shorter. With 700
      // ms left, it sleeps 700 ms and the next pass fails on the deadline.
      clock.sleep(std::min(kSecretPoll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now())));
      continue;
    }
    if (seen.claim) {
      logLine("Taking over the claim that " + seen.claim->by + " made on the Secret " + name + " at " + seen.claim->at +
              ": it is older than " + secondsText(kStoreLockWait));
    }

    // The copy carries the resourceVersion that was read, so the replace conflicts if another run
    // wrote in between.
    kube::Secret claimed = *found;
    claimed.annotations[kClaimAnnotation] = claimText(id);
    kube::Reply<kube::Secret> written = kube::replaceSecret(api, claimed);
    if (written) {
      logLine("Claimed the Secret " + name + " for vault's init");
      return ClaimOutcome{.claim = SecretClaim{.api = std::move(api), .secret = std::move(*written), .name = name}};
    }
    // Changed since it was read (another run's claim, most likely): read it again.
    if (written.error().failure == kube::Failure::conflict) continue;
    return std::unexpected(apiFailure("cannot update the Secret " + name + ": ", written.error()));
  }
}

// Each attempt starts from claim.secret, which a conflict refreshes from a new read.
Result<void> commitSecretStore(SecretClaim& claim, std::string_view text, std::string_view aesKey) {
  for (int attempt = 1;; ++attempt) {
    kube::Secret next = claim.secret;
    std::string kept;
    auto older = next.data.find(kSecretStoreKey);
    // An older store is kept unless it equals `text` or opens with zero entries. A store that does
    // not open (nullopt) is also kept.
    if (older != next.data.end() && older->second != text && entriesOpening(older->second, aesKey) != 0) {
      const std::string base = std::string(kSecretStoreKey) + "." + formatTime(std::time(nullptr), "%Y%m%dT%H%M%SZ");
      kept = base;
      // Suffixes keep names unique: if "cks.<time>" exists, the copy becomes "cks.<time>-2", then
      // "-3".
      for (int n = 2; next.data.contains(kept); ++n) kept = base + "-" + std::to_string(n);
      next.data[kept] = older->second;
    }
    next.data[kSecretStoreKey] = std::string(text);
    // Removing the annotation in the same write ends the claim.
    next.annotations.erase(kClaimAnnotation);
    kube::Reply<kube::Secret> written = kube::replaceSecret(claim.api, next);
    if (written) {
      if (!kept.empty())
        logLine("Kept the older key store of the Secret " + claim.name + " as its data \"" + kept + "\"");
      claim.secret = std::move(*written);
      return {};
    }
    // Only conflicts are retried, and at most kCommitTries writes are made in total.
    if (written.error().failure != kube::Failure::conflict || attempt == kCommitTries) {
      return std::unexpected(apiFailure("cannot update the Secret " + claim.name + ": ", written.error()));
    }
    kube::Reply<kube::Secret> now = kube::getSecret(claim.api, claim.secret.name);
    if (!now) return std::unexpected(apiFailure("cannot read the Secret " + claim.name + " again: ", now.error()));
    auto store = now->data.find(kSecretStoreKey);
    // The write whose answer was lost did land.
    if (store != now->data.end() && store->second == text) return {};
    // The re-read Secret is judged again, so a Secret that became foreign is refused rather than
    // overwritten.
    if (const Examined seen = examine(*now, aesKey); !seen.foreign.empty()) {
      return fail("the Secret " + claim.name +
                  " changed while vault was initialized and is no longer a key store of "
                  "this tool (" +
                  seen.foreign + ")");
    }
    // The next attempt rebuilds the write on this read, so its older-store check applies to what
    // the Secret holds now.
    claim.secret = std::move(*now);
  }
}

// A missing Secret is an error here. False means there was nothing to rewrite: no "cks", or
// storeTextWithoutRootToken gave nullopt. Each conflict re-reads the Secret, up to kCommitTries
// writes.
Result<bool> dropSecretStoreRootToken(const SealConfig& config, std::string_view aesKey) {
  SK_ASSIGN_OR_RETURN(kube::Api api, openApi(config));
  const std::string name = kube::secretName(api, config.keySecret);
  for (int attempt = 1;; ++attempt) {
    kube::Reply<kube::Secret> found = kube::getSecret(api, config.keySecret);
    if (!found) return std::unexpected(apiFailure("cannot read the Secret " + name + ": ", found.error()));
    auto store = found->data.find(kSecretStoreKey);
    if (store == found->data.end()) return false;
    std::optional<std::string> without = storeTextWithoutRootToken(store->second, aesKey);
    if (!without) return false;
    kube::Secret next = *found;
    next.data[kSecretStoreKey] = std::move(*without);
    kube::Reply<kube::Secret> written = kube::replaceSecret(api, next);
    if (written) return true;
    if (written.error().failure != kube::Failure::conflict || attempt == kCommitTries) {
      return std::unexpected(apiFailure("cannot update the Secret " + name + ": ", written.error()));
    }
  }
}

// Removes only the annotation. If the write fails, the claim stays until it goes stale and another
// run takes it over.
void releaseSecretClaim(SecretClaim& claim) {
  kube::Secret next = claim.secret;
  next.annotations.erase(kClaimAnnotation);
  kube::Reply<kube::Secret> written = kube::replaceSecret(claim.api, next);
  if (!written) {
    logLine("Failed to let go of the claim on the Secret " + claim.name + " (" + written.error().message +
            "): another run takes it over " + secondsText(kStoreLockWait) + " after it was made");
    return;
  }
  claim.secret = std::move(*written);
}

Result<Rekeyed> rekeySecretStore(const SealConfig& config, std::string_view oldKey, std::string_view newKey) {
  SK_ASSIGN_OR_RETURN(kube::Api api, openApi(config));
  const std::string name = kube::secretName(api, config.keySecret);
  kube::Reply<kube::Secret> found = kube::getSecret(api, config.keySecret);
  if (!found && found.error().failure == kube::Failure::notFound) {
    return fail("there is no Secret " + name, ErrorKind::notFound);
  }
  if (!found) return std::unexpected(apiFailure("cannot read the Secret " + name + ": ", found.error()));
  // A run's init would find its claimed Secret under a key it does not hold.
  if (std::optional<Claim> claim = claimOf(*found); claim && !stale(*claim)) {
    return fail("the Secret " + name + " is claimed by a run (" + claim->by +
                ") that is initializing vault: run again "
                "once it is done");
  }
  auto store = found->data.find(kSecretStoreKey);
  // A missing "cks" becomes an empty entry list, which is reported as notFound just below.
  Result<std::vector<std::string>> entries = store == found->data.end()
                                                 ? Result<std::vector<std::string>>(std::vector<std::string>{})
                                                 : storeEntries(store->second);
  if (!entries) return std::unexpected(wrapError("the Secret " + name + " holds no key store: ", entries.error()));
  if (entries->empty()) return fail("the Secret " + name + " holds no key store entries", ErrorKind::notFound);
  SK_ASSIGN_OR_RETURN(std::string rekeyed, rekeyedStoreText(store->second, oldKey, newKey));

  Rekeyed done{.entries = entries->size()};
  for (const auto& [key, value] : found->data) {
    // Names the kept "cks.*" stores, which stay under their old key.
    if (keptStoreKey(key)) done.leftAsTheyAre.push_back(key);
  }
  kube::Secret next = std::move(*found);
  next.data[kSecretStoreKey] = std::move(rekeyed);
  kube::Reply<kube::Secret> written = kube::replaceSecret(api, next);
  // One write only: a conflict is reported, not retried.
  if (!written && written.error().failure == kube::Failure::conflict) {
    return fail("the Secret " + name + " changed since it was read; nothing was written: run again");
  }
  if (!written) return std::unexpected(apiFailure("cannot update the Secret " + name + ": ", written.error()));
  return done;
}

// Checks run in order: foreign owner, then existing entries, then a live claim. A stale claim is
// removed by the write.
Result<void> importSecretStore(const SealConfig& config, std::string_view text, std::string_view aesKey) {
  SK_ASSIGN_OR_RETURN(kube::Api api, openApi(config));
  const std::string name = kube::secretName(api, config.keySecret);
  kube::Reply<kube::Secret> found = kube::getSecret(api, config.keySecret);
  if (!found && found.error().failure == kube::Failure::notFound) {
    kube::Secret made = placeholder(config.keySecret);
    made.data[kSecretStoreKey] = std::string(text);
    // A missing Secret is created with the store already in it. A conflict means another caller
    // created it between the read and the create.
    kube::Reply<kube::Secret> created = kube::createSecret(api, made);
    if (!created && created.error().failure == kube::Failure::conflict) {
      return fail("the Secret " + name + " was made meanwhile; nothing was written: run again");
    }
    if (!created) return std::unexpected(apiFailure("cannot create the Secret " + name + ": ", created.error()));
    return {};
  }
  if (!found) return std::unexpected(apiFailure("cannot read the Secret " + name + ": ", found.error()));
  const Examined seen = examine(*found, aesKey);
  if (!seen.foreign.empty()) {
    return fail("the Secret " + name + " is not a key store of this tool (" + seen.foreign + "); it is left as it is");
  }
  if (seen.entries > 0) {
    return fail("the Secret " + name +
                " holds entries already, and an import never replaces a store: give -s another name");
  }
  if (seen.claim && !stale(*seen.claim)) {
    return fail("the Secret " + name + " is claimed by a run (" + seen.claim->by + ") that is initializing vault");
  }
  kube::Secret next = std::move(*found);
  next.data[kSecretStoreKey] = std::string(text);
  next.annotations.erase(kClaimAnnotation);
  kube::Reply<kube::Secret> written = kube::replaceSecret(api, next);
  if (!written && written.error().failure == kube::Failure::conflict) {
    return fail("the Secret " + name + " changed since it was read; nothing was written: run again");
  }
  if (!written) return std::unexpected(apiFailure("cannot update the Secret " + name + ": ", written.error()));
  return {};
}

}  // namespace sealkeep::seal
