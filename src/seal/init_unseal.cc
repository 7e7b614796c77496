#include "seal/init_unseal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/wait_clock.h"
#include "seal/active_node.h"
#include "seal/cluster_join.h"
#include "seal/escrow.h"
#include "seal/key_store.h"
#include "seal/root_token.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "vault/sys.h"
#include "vault/token.h"

namespace sealkeep::seal {
namespace {

// The members of an init answer that may hold keys: an array of non-empty
// texts, each accepted by `valid`; nothing when the member is not that.
template <typename Valid>
std::optional<std::vector<std::string>> keyList(const Json& answer, std::string_view name, Valid valid) {
  const Json* member = answer.find(name);
  const JsonArray* array = member ? member->asArray() : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::string> keys;
  for (const Json& item : *array) {
    const std::string* text = item.asString();
    if (!text || text->empty() || !valid(*text)) return std::nullopt;
    keys.push_back(*text);
  }
  return keys;
}

bool isBase64Key(const std::string& text) { return !base64Decode(text, true).error; }

bool isHexKey(const std::string& text) {
  return text.size() % 2 == 0 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string hexToBase64(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return base64Encode(bytes);
}

constexpr char kNoInitAnswer[] =
    "No answer to the init request: Vault may now be initialized while its unseal keys were never received "
    "nor stored; check the server before running again";

// The last resort for an answer whose keys cannot be taken: the whole answer
// is kept, encrypted with the store key, for a person to recover them.
Error keepInitAnswer(StoreReservation& reservation, std::string_view answer, const Error& why) {
  logLine("Cannot take the unseal keys from the init answer: " + why.message);
  Result<std::string> kept = commitInitAnswer(reservation, answer);
  if (!kept) {
    logLine("Failed to keep the init answer: " + kept.error().message);
    return endRun("Vault is initialized but its unseal keys could neither be taken from its answer nor kept");
  }
  return endRun(
      "Vault is initialized but its unseal keys could not be taken from its answer; the answer is "
      "kept, encrypted with the store key, in " +
      *kept);
}

// The line a failed unseal of a sealed server ends the run with; keys the
// server refused as not its own are named by where they came from
// (`source`), in that one line.
Error unsealFailure(const Error& cause, const std::string& source) {
  if (cause.endsRun) return cause;
  if (cause.kind != ErrorKind::foreignKey) return endRun("Failed to unseal vault: ", cause);
  return endRun(
      "Failed to unseal vault: " + source + " are not this server's (it was rekeyed, or they are another server's): ",
      cause);
}

std::string sealName(const vault::SealStatus& status) {
  return status.type.empty() ? std::string("an auto-unseal seal") : "the seal \"" + cutLogText(status.type) + "\"";
}

}  // namespace

Result<void> awaitSelfUnseal(vault::Client& client, const std::vector<std::string>& recoveryKeys) {
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + kJoinWait;
  Result<vault::SealStatus> status = vault::sysSealStatus(client);
  if (!status) return std::unexpected(endRun("Failed to get Vault seal status: ", status.error()));
  if (!status->sealed) {
    waitForActiveNode(client);
    return {};
  }
  // No server says in its seal status that it is unsealing itself: one
  // does so as it starts, and stays sealed after that only when sealed by
  // hand (sys/seal), or when its seal cannot be reached, where recovery
  // keys cannot stand in for it. So the keys go first, at once; waiting is
  // for a server they did not open for a reason of its seal's.
  if (!recoveryKeys.empty()) {
    logLine("Vault with " + sealName(*status) + " was sealed: unsealing it with the stored recovery keys");
    Result<void> opened = unseal(client, recoveryKeys);
    if (opened) return {};
    switch (opened.error().kind) {
      case ErrorKind::foreignKey:
      case ErrorKind::transport:
      case ErrorKind::rateLimited:
        return opened;
      default:
        // Logged key by key already.
        break;
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  Result<bool> opened = false;
  if (left > std::chrono::milliseconds(0)) {
    logLine("Vault unseals itself with " + sealName(*status) + ": waiting up to " + secondsText(left) + " for it");
    opened = awaitUnsealed(client, left);
  }
  if (!opened) return std::unexpected(endRun("Vault stopped answering while it unseals itself: ", opened.error()));
  if (!*opened) {
    return std::unexpected(endRun("Vault is still sealed " + secondsText(kJoinWait) + " later: a server with " +
                                  sealName(*status) +
                                  " unseals itself once that seal is reachable, or with its recovery keys (-u, or "
                                  "those in the key store) after it was sealed by hand"));
  }
  waitForActiveNode(client);
  return {};
}

Result<std::string> initVault(vault::Client& client, int shares, int threshold, StoredKeyKind kind) {
  return vault::sysInitAnswer(client, shares, threshold, kind == StoredKeyKind::recovery);
}

Result<vault::InitResult> takeInitKeys(std::string_view answer, int threshold, StoredKeyKind kind) {
  Result<Json> json = parseJson(answer);
  if (!json || !json->asObject()) return fail("the answer is not a JSON object", ErrorKind::parse);
  const bool recovery = kind == StoredKeyKind::recovery;
  const std::string base64Name = recovery ? "recovery_keys_base64" : "keys_base64";
  const std::string hexName = recovery ? "recovery_keys" : "keys";
  vault::InitResult init;
  if (auto keys = keyList(*json, base64Name, isBase64Key)) {
    init.keys_base64 = std::move(*keys);
  } else if (auto hex = keyList(*json, hexName, isHexKey)) {
    for (const std::string& key : *hex) init.keys_base64.push_back(hexToBase64(key));
  }
  if (init.keys_base64.size() < static_cast<size_t>(std::max(threshold, 1))) {
    return fail("it holds " + std::to_string(init.keys_base64.size()) + " usable keys in \"" + base64Name + "\" or \"" +
                    hexName + "\", fewer than the threshold of " + std::to_string(threshold),
                ErrorKind::parse);
  }
  if (const Json* token = json->find("root_token"); token && token->asString()) {
    init.root_token = *token->asString();
  }
  return init;
}

namespace {

// Throws away what the server took of this unseal, so that the next round
// (a run with the right keys, an operator) starts from nothing; whether it did.
bool resetUnsealProgress(vault::Client& client) {
  Result<vault::SealStatus> reset = vault::sysUnsealReset(client);
  if (!reset) logLine("Failed to reset the unseal progress: " + reset.error().message);
  return reset.has_value();
}

std::string afterReset(bool reset) {
  return reset ? "its unseal progress is reset" : "its unseal progress could not be reset";
}

}  // namespace

Result<void> unseal(vault::Client& client, const std::vector<std::string>& keys) {
  // One bound for every wait of this unseal, however many keys it sends.
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + kJoinWait;
  // The server holds keys of this unseal that did not open it yet.
  bool taken = false;
  for (const std::string& key : keys) {
    Result<vault::SealStatus> status = vault::sysUnseal(client, key);
    if (!status) {
      const Error& error = status.error();
      // The keys so far combined into none of its own: the next ones would
      // only start a round that ends the same way.
      if (error.kind == ErrorKind::foreignKey) {
        const bool reset = resetUnsealProgress(client);
        return std::unexpected(wrapError("vault refused the keys, and " + afterReset(reset) + ": ", error));
      }
      logLine("Unseal error: " + error.message);
      // A server that gave no answer at all would make every further key
      // wait out its time limit as well, and a rate limit that the wait
      // did not lift would refuse them too.
      if (error.kind == ErrorKind::transport) {
        return fail("failed to unseal: an unseal request got no answer, so no further key was sent",
                    ErrorKind::transport);
      }
      if (error.kind == ErrorKind::rateLimited) {
        return fail("failed to unseal: vault's rate limit refused an unseal request, so no further key was sent",
                    ErrorKind::rateLimited);
      }
      continue;
    }
    if (!status->sealed) {
      // Whatever comes next (generate-root, the setup) needs the active node.
      waitForActiveNode(client);
      return {};
    }
    if (!unsealsOnJoin(*status)) {
      taken = true;
      continue;
    }
    // A node that took the threshold of keys and stays sealed is joining its
    // cluster: further keys would only start another round.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    SK_ASSIGN_OR_RETURN(const bool opened,
                        left > std::chrono::milliseconds(0) ? awaitUnsealOnJoin(client, left) : Result<bool>(false));
    if (!opened) {
      return fail("failed to unseal: vault took the keys and stayed sealed for " + secondsText(kJoinWait));
    }
    waitForActiveNode(client);
    return {};
  }
  // Every key taken and the server still sealed: it needs more of them
  // than there are (a rekey raised its threshold).
  if (taken) {
    const bool reset = resetUnsealProgress(client);
    return fail("vault took every key and is still sealed, needing more, and " + afterReset(reset),
                ErrorKind::foreignKey);
  }
  return fail("failed to unseal");
}

Result<void> everyKeyStored(const Result<size_t>& written, size_t keys) {
  SK_TRY(written);
  if (*written < keys) {
    return fail("only " + std::to_string(*written) + " of the " + std::to_string(keys) + " unseal keys were stored");
  }
  return {};
}

namespace {

// A run that waited for another's init: that run stored the keys, this one
// unseals with them (when the other has not yet) and holds no root token.
Result<InitOutcome> unsealedByAnotherRun(vault::Client& client, const SealConfig& config) {
  logLine("Another run initialized vault and stored its keys in " + keyStoreName(config) +
          ": unsealing vault with them");
  Result<vault::SealStatus> status = vault::sysSealStatus(client);
  if (!status || status->sealed) SK_TRY(unsealVault(client, config, {}));
  return InitOutcome{};
}

}  // namespace

Result<InitOutcome> initUnsealVault(vault::Client& client, const SealConfig& config, OwnRootTokens& own) {
  const int shares = config.secretShares;
  const int threshold = config.secretThreshold;
  // A server with an auto-unseal seal refuses unseal key shares: it hands
  // out recovery keys, and unseals itself.
  Result<vault::SealStatus> seal = vault::sysSealStatus(client);
  if (!seal) logLine("Failed to get Vault seal status, initializing it for unseal keys: " + seal.error().message);
  const StoredKeyKind kind = seal && seal->recovery_seal ? StoredKeyKind::recovery : StoredKeyKind::unseal;
  const std::string keysWord = kind == StoredKeyKind::recovery ? "recovery keys" : "unseal keys";
  // The operators' keys the shares are escrowed to, checked while the
  // server is still untouched.
  Result<std::optional<EscrowPlan>> escrow = escrowPlan(config.escrowDir, shares, threshold);
  if (!escrow)
    return std::unexpected(endRun("Not initializing vault, its keys could not be escrowed: ", escrow.error()));
  vault::InitResult init;
  {
    // Held until the keys are stored: one run at a time per store.
    Result<std::string> key = loadStoreKey();
    Result<KeysReservation> reservation =
        key ? reserveKeys(config, client, *key, static_cast<size_t>(std::max(shares, 0)))
            : Result<KeysReservation>(std::unexpected(key.error()));
    if (!reservation) {
      return std::unexpected(endRun("Cannot store unseal keys, not initializing vault: ", reservation.error()));
    }
    if (reservation->initializedElsewhere) return unsealedByAnotherRun(client, config);

    // From the moment the init is sent until its keys are on disk, a signal
    // would cost every key: it waits for the store.
    InterruptHold hold;
    Result<std::string> answer = initVault(client, shares, threshold, kind);
    if (!answer) {
      logLine("Failed to initialize vault: " + answer.error().message);
      releaseKeys(*reservation);
      if (answer.error().kind == ErrorKind::transport) return std::unexpected(endRun(kNoInitAnswer));
      return std::unexpected(answer.error());
    }
    logLine("Init successful");

    Result<vault::InitResult> taken = takeInitKeys(*answer, threshold, kind);
    if (!taken) return std::unexpected(keepInitAnswer(reservation->local, *answer, taken.error()));
    init = std::move(*taken);

    // From here on these keys are the only way to unseal the server again,
    // and the root token the only one there is until the setup is done.
    Result<void> stored = storeKeys(*reservation, init.keys_base64, kind, init.root_token);
    // Whether or not the store took them: the escrow may be their only copy.
    if (*escrow) escrowInitKeys(**escrow, init.keys_base64);
    if (!stored) {
      if (stored.error().endsRun) return std::unexpected(stored.error());
      logLine("Failed to write to cstore " + stored.error().message);
      return std::unexpected(endRun("Vault is initialized but its " + keysWord + " could not be stored"));
    }
    hold.release("Interrupted after the " + keysWord + (init.root_token.empty() ? "" : " and the initial root token") +
                 " were stored in " + keyStoreName(config) + ": the next run goes on from there");
    if (kind == StoredKeyKind::recovery) {
      logLine("Vault hands out recovery keys for its seal: they are in " + keyStoreName(config));
    }
  }

  Result<void> opened =
      kind == StoredKeyKind::recovery ? awaitSelfUnseal(client, init.keys_base64) : unseal(client, init.keys_base64);
  if (!opened) {
    // The initial root token stays in the store for the run that unseals.
    logLine("Failed to unseal vault: " + opened.error().message);
    return std::unexpected(opened.error());
  }
  if (init.root_token.empty()) {
    SK_ASSIGN_OR_RETURN(vault::Token regained, regainRootToken(client, config, init.keys_base64, own));
    return InitOutcome{.rootToken = std::move(regained)};
  }
  // Learned while the token surely works, and noted beside the store: a run
  // that needs no root token learns from it that one is kept.
  KeptRootToken kept{.token = vault::Token{init.root_token}};
  if (Result<vault::TokenFacts> facts = vault::lookupSelf(client, kept.token); facts) {
    kept.accessor = facts->accessor;
    noteKeptRootToken(config, kept);
  } else {
    logLine("Failed to look up the initial root token: " + facts.error().message);
  }
  vault::Token working = kept.token;
  return InitOutcome{.rootToken = std::move(working), .kept = std::move(kept)};
}

Result<std::vector<std::string>> unsealVault(vault::Client& client, const SealConfig& config,
                                             const std::vector<std::string>& ukeys) {
  const int threshold = config.secretThreshold;
  std::vector<std::string> keys = ukeys;
  const bool given = keys.size() >= static_cast<size_t>(threshold);
  if (!given) {
    SK_ASSIGN_OR_RETURN(const std::string storeKey, storeKeyForRun());
    StoreRead read = readKeyStore(config, storeKey);
    StoredKeys& stored = read.stored;
    // A server with an auto-unseal seal unseals itself as it starts; one
    // sealed by hand takes its recovery keys.
    if (!stored.error && stored.kind == StoredKeyKind::recovery) {
      Result<void> opened = awaitSelfUnseal(client, stored.keys);
      if (!opened) {
        return std::unexpected(unsealFailure(opened.error(), "the recovery keys in " + keyStoreName(config)));
      }
      return std::move(stored.keys);
    }
    if (stored.error) {
      // A server with an auto-unseal seal needs no keys to unseal.
      if (Result<vault::SealStatus> seal = vault::sysSealStatus(client); seal && seal->recovery_seal) {
        SK_TRY(awaitSelfUnseal(client));
        return ukeys;
      }
      logLine("Failed to retrieve unseal keys from cstore: " + stored.error->message);
      // Most often a server initialised by a run that never got to store its
      // keys, or a store that is not this server's: say which way out there is.
      if (!read.missing.empty()) {
        logLine("Vault is initialized and sealed, and " + read.missing + ": give its unseal keys with -u, or with " +
                keyStoreOption(config));
      }
      return std::unexpected(*stored.error);
    }
    if (stored.keys.size() < static_cast<size_t>(threshold)) {
      logLine("number of stored unseal keys is not sufficient");
      return fail("number of stored unseal keys is not sufficient");
    }
    keys = std::move(stored.keys);
  }

  Result<void> opened = unseal(client, keys);
  if (!opened) {
    const std::string source = given ? "the keys given with -u" : "the unseal keys in " + keyStoreName(config);
    return std::unexpected(unsealFailure(opened.error(), source));
  }
  return keys;
}

}  // namespace sealkeep::seal
