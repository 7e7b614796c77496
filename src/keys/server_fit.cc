/*
 * Words a server's seal status and compares a count and kind of keys with it. keysFitServer checks
 * in a fixed order: not initialized, wrong kind, more keys than shares given out, fewer than the
 * threshold. The first check that fails gives the finding. describeServer's sentence and the
 * finding are what verify prints after the store's line.
 */
#include "keys/server_fit.h"

#include "base/log.h"

namespace sealkeep::keys {
namespace {

// The plural noun for a key kind, used inside findings.
std::string keysWord(seal::StoredKeyKind kind) {
  return kind == seal::StoredKeyKind::recovery ? "recovery keys" : "unseal keys";
}

}  // namespace

// Singular only for a count of one: 1 gives "1 recovery key", and 0 or 3 give "unseal keys".
std::string keysText(size_t count, seal::StoredKeyKind kind) {
  return std::to_string(count) + (kind == seal::StoredKeyKind::recovery ? " recovery key" : " unseal key") +
         (count == 1 ? "" : "s");
}

// The count is made signed to compare with the status's n and t. With t=3 and n=5: 2 keys cannot
// open it, 6 are more than it gave out, and 3 to 5 fit.
ServerFit keysFitServer(size_t count, seal::StoredKeyKind kind, const vault::SealStatus& status) {
  const auto keys = static_cast<int64_t>(count);
  const std::string held = keysText(count, kind);
  if (!status.initialized) return {false, "they are not its keys: it is not initialized"};
  // A recovery seal takes recovery keys, and any other seal takes unseal keys.
  const seal::StoredKeyKind wanted = status.recovery_seal ? seal::StoredKeyKind::recovery : seal::StoredKeyKind::unseal;
  if (kind != wanted) {
    return {false, "they are not its keys: it takes " + keysWord(wanted) + ", and these are " + keysWord(kind)};
  }
  if (keys > status.n) {
    return {false,
            "they are not its keys: it gave out " + std::to_string(status.n) + " key shares, and these are " + held};
  }
  if (keys < status.t) {
    return {false,
            "they cannot open it: it takes " + std::to_string(status.t) + " of its shares, and these are " + held};
  }
  return {true, "their number and kind fit it (" + held + ", " + std::to_string(status.t) + " of " +
                    std::to_string(status.n) +
                    " shares open it); whether they are its own shares cannot be told "
                    "without submitting them, which this does not do"};
}

// An uninitialized server gets no counts, since its t and n say nothing. The seal type comes from
// the server, so it is cut and escaped before going into the text. Progress is shown only while
// the server is sealed and some shares have already been given.
std::string describeServer(const std::string& address, const vault::SealStatus& status) {
  std::string text = "the server " + address + ": ";
  if (!status.initialized) return text + "not initialized";
  text += status.sealed ? "initialized, sealed" : "initialized, unsealed";
  text += ", " + std::to_string(status.t) + " of " + std::to_string(status.n) + " key shares open it";
  if (status.recovery_seal) text += " (recovery keys: it unseals itself)";
  if (!status.type.empty()) text += " (seal \"" + escapeText(cutLogText(status.type)) + "\")";
  if (status.sealed && status.progress > 0) {
    text += "; an unseal is under way (" + std::to_string(status.progress) + " of its " + std::to_string(status.t) +
            " shares given)";
  }
  return text;
}

}  // namespace sealkeep::keys
