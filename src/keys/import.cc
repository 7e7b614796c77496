/*
 * Carries out the import command. It gathers key shares from the operands or from standard input
 * and checks their form. With -b it first checks them against that server, then writes them into a
 * new store under the store key. The server step may switch the kind to recovery and refuses keys
 * that do not fit. With --unseal on a sealed server holding unseal keys, it proves them by
 * unsealing. Output text builds up in Outcome.out, and each reason to stop is logged and returns
 * status 1 with the text gathered so far.
 */
#include "keys/keys_tool.h"

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/log.h"
#include "keys/opened_store.h"
#include "keys/server_fit.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "vault/sys.h"

namespace sealkeep::keys {
namespace {

// A run reads a store of fewer than two keys as broken.
constexpr size_t kMinKeys = 2;

// The keys of `text`, separated by white space (the run's -u separates
// them by single spaces, a file one a line). Errors name a key by its
// position, never by its text.
Result<std::vector<std::string>> keysOf(std::string_view text) {
  std::vector<std::string> keys;
  size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) break;
    // The text is split on runs of spaces, tabs, CRs and LFs, so "k1  k2\nk3\n" gives three keys
    // and no empty ones. When no separator follows, npos is clamped to the end so the last key is
    // taken whole.
    const size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    keys.emplace_back(text.substr(at, end - at));
    at = end;
  }
  if (keys.size() < kMinKeys) {
    return fail("give at least " + std::to_string(kMinKeys) + " keys, not " + std::to_string(keys.size()));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Base64Decoded decoded = base64Decode(keys[i], true);
    // A key that decodes to no bytes is refused, just as one that does not decode at all.
    if (decoded.error || decoded.bytes.empty()) {
      return fail("key " + std::to_string(i + 1) + " is not the base64 form of a key share");
    }
    // Duplicates are compared on the text as given, before any decoding.
    if (!seen.insert(keys[i]).second) return fail("key " + std::to_string(i + 1) + " is given twice");
  }
  return keys;
}

// Proves `keys` by unsealing the sealed server with them, `status.t` of
// them at most. A failure forgets the shares submitted, so that the next
// unseal starts afresh.
Result<void> unsealWith(vault::Client& client, const vault::SealStatus& status, const std::vector<std::string>& keys) {
  // An unseal already in progress would count these shares with earlier ones, so it is refused
  // instead of joined.
  if (status.progress > 0) {
    return fail("an unseal is under way (" + std::to_string(status.progress) +
                " shares given): not mixing these keys into it");
  }
  // At least one share is sent even if the threshold reads 0. With t 3 and five keys only the
  // first three are tried, and the loop returns early once the server reports itself unsealed.
  const size_t needed = static_cast<size_t>(std::max<int64_t>(status.t, 1));
  std::optional<Error> failure;
  for (size_t i = 0; i < std::min(needed, keys.size()); ++i) {
    Result<vault::SealStatus> after = vault::sysUnseal(client, keys[i]);
    if (!after) {
      failure = wrapError("key " + std::to_string(i + 1) + " was refused: ", after.error());
      break;
    }
    if (!after->sealed) return {};
  }
  if (!failure) failure = makeError("the server is still sealed after " + std::to_string(needed) + " of them");
  // The reset runs after either kind of failure. If the reset fails too, that is only logged, and
  // the first failure is what gets returned.
  if (Result<vault::SealStatus> reset = vault::sysUnsealReset(client); !reset) {
    logLine("Failed to reset the unseal's progress: " + reset.error().message);
  }
  return std::unexpected(*failure);
}

}  // namespace

Outcome importKeys(const KeysRequest& request, const std::function<std::string()>& readInput) {
  // A single "-" operand means the same as no operands: read the keys through readInput.
  const bool fromInput = request.operands.empty() || request.operands == std::vector<std::string>{"-"};
  std::string text;
  if (fromInput) {
    text = readInput();
  } else {
    // Operands are joined with spaces, so keys may come as separate arguments or together in one
    // quoted argument.
    for (const std::string& operand : request.operands) text += operand + " ";
  }
  Result<std::vector<std::string>> keys = keysOf(text);
  if (!keys) {
    logLine("Not importing: " + keys.error().message);
    return {1};
  }
  seal::StoredKeyKind kind = request.recovery ? seal::StoredKeyKind::recovery : seal::StoredKeyKind::unseal;
  Outcome outcome;

  if (!request.b.empty()) {
    std::optional<ServerSeal> server = serverSeal(request.b);
    if (!server) return {1};
    outcome.out += capitalized(server->description) + ".\n";
    // A server that hands out recovery keys takes nothing else.
    if (server->status.recovery_seal) kind = seal::StoredKeyKind::recovery;
    const ServerFit fit = keysFitServer(keys->size(), kind, server->status);
    if (!fit.fits) {
      logLine("Not importing: " + fit.finding);
      return {1, outcome.out};
    }
    // Only a sealed server holding unseal keys gets unsealed. Otherwise --unseal is reported as
    // having nothing to prove and the import goes on.
    if (server->status.sealed && request.unseal && kind == seal::StoredKeyKind::unseal) {
      Result<void> opened = unsealWith(server->client, server->status, *keys);
      if (!opened) {
        logLine("Not importing: the keys did not unseal the server: " + opened.error().message);
        return {1, outcome.out};
      }
      outcome.out += "The keys unsealed it: they are its own.\n";
    } else if (request.unseal) {
      outcome.out += std::string(server->status.sealed ? "It unseals itself" : "It is unsealed") +
                     ": --unseal had nothing to prove them with. The keys' " + fit.finding + ".\n";
    } else {
      outcome.out += "The keys' " + fit.finding + (server->status.sealed ? " (--unseal proves them)" : "") + ".\n";
    }
  }

  // The store key is loaded only after the server step, so a mismatch with the server stops the
  // import without reading it.
  const seal::SealConfig config = storeConfig(request);
  Result<std::string> storeKey = seal::loadStoreKey();
  if (!storeKey) {
    logLine("Cannot use the store key: " + storeKey.error().message);
    return {1, outcome.out};
  }
  Result<size_t> written = seal::importKeys(config, *storeKey, *keys, kind);
  if (!written) {
    logLine("Not importing: " + written.error().message);
    return {1, outcome.out};
  }
  // The count shown is the number seal::importKeys reports written, not the number of keys given.
  outcome.out += "Imported " + keysText(*written, kind) + " into " + seal::keyStoreName(config) + ".\n";
  return outcome;
}

}  // namespace sealkeep::keys
