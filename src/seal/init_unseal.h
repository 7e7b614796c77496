#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "seal/kept_root_token.h"
#include "seal/key_store.h"
#include "seal/own_root_tokens.h"
#include "seal/seal_config.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::seal {

// Sends "sys/init" for `shares` key shares of which `threshold` unseal and
// returns the body of a successful answer as it came: the keys are taken
// from it here (takeInitKeys), and it is kept whole when they cannot be. A
// failure status is the VaultError; no answer at all (time-out, dropped
// connection) an error of kind transport. The init has a time limit of its
// own (vault::kInitTimeLimit). Logs nothing.
Result<std::string> initVault(vault::Client& client, int shares, int threshold,
                              StoredKeyKind kind = StoredKeyKind::unseal);

// The unseal keys and root token of an init answer: "keys_base64", or the
// hex "keys" turned into their base64 form when those alone are usable (a
// malformed member beside usable ones is ignored). Fewer than `threshold`
// usable keys is an error. Error messages never quote the answer.
// With StoredKeyKind::recovery the keys are "recovery_keys_base64" or
// "recovery_keys".
Result<vault::InitResult> takeInitKeys(std::string_view answer, int threshold,
                                       StoredKeyKind kind = StoredKeyKind::unseal);

// For a server with an auto-unseal seal, which unseals itself as it starts
// and stays sealed after a seal by hand until it is given its recovery
// keys: a sealed one is sent `recoveryKeys` at once (unseal(), with a line
// saying so), and waited for only when there are none or they failed for
// a reason that is not theirs (the seal behind the server); kJoinWait at
// most in all, then its active node. An error from the keys (refused as
// not its own: ErrorKind::foreignKey; no answer; a rate limit) is
// unseal()'s, for the caller to name their source; every other failure,
// and a server still sealed after the wait, ends the run.
Result<void> awaitSelfUnseal(vault::Client& client, const std::vector<std::string>& recoveryKeys = {});

// Submits `keys` in order until the server reports itself unsealed: success
// means this call unsealed it. A refused key is logged and the next tried;
// running out of keys is the error "failed to unseal". Keys that are not
// the server's end it with an error of kind ErrorKind::foreignKey, logging
// nothing, once the server's unseal progress is reset (sys/unseal "reset"),
// so that no key of this round is left counting towards the next: a key
// refused as not its own (the threshold reached with keys that combine into
// none of its own), or every key taken and the server still sealed. A node
// that took the threshold of keys and stays sealed with no progress (one
// joining its cluster) is waited for, kJoinWait at most for the whole
// unseal, and sent no further key. A request that got no answer at all
// (ErrorKind::transport), or a rate limit the transport could not wait out
// (ErrorKind::rateLimited), ends it: no further key is sent into either.
Result<void> unseal(vault::Client& client, const std::vector<std::string>& keys);

// Whether a store write of `keys` unseal keys kept every one of them: the
// write's error, or an error when it wrote fewer entries (a key that did not
// encrypt is left out of the store).
Result<void> everyKeyStored(const Result<size_t>& written, size_t keys);

// What an init leaves the run: the root token the setup works with and,
// when that is the init's own, the token as the key store keeps it.
struct InitOutcome {
  vault::Token rootToken;
  std::optional<KeptRootToken> kept = std::nullopt;
};

// Initialises a server that never was (`config.secretShares` shares, of
// which `config.secretThreshold` unseal), stores its unseal keys and its
// root token in the store at `config.keyStorePath` in one write, and
// unseals it. The keys exist only in the answer to the init, so before it
// is sent the store is made ready (lock taken, room reserved), and from the
// moment it is sent until they are stored, flushed to disk, the signals
// that stop a run are held. Every way the keys could be lost ends the run
// (status 1) with a line that says what happened: no room for the store
// (the server is left untouched), no answer to the init, an answer whose
// keys cannot be taken (kept encrypted beside the store), a store that
// cannot be written. The initial root token is the one the setup works
// with; it stays valid, and in the store, until the first setup with it is
// complete (retireKeptRootToken), so that a run cut short anywhere before
// that leaves the next one a way to finish. Only when the answer has none
// is a root token regenerated (into `own`).
Result<InitOutcome> initUnsealVault(vault::Client& client, const SealConfig& config, OwnRootTokens& own);

// Unseals a sealed server from `ukeys`, or from the key store when fewer
// than `config.secretThreshold` were given; no token is needed or obtained.
// A store of recovery keys goes to awaitSelfUnseal. The answer is the keys
// that unsealed it, for a root token regenerated later in the run. A failed
// unseal ends the run; keys that are not the server's, in one line naming
// where they came from (-u, or the store).
Result<std::vector<std::string>> unsealVault(vault::Client& client, const SealConfig& config,
                                             const std::vector<std::string>& ukeys);

}  // namespace sealkeep::seal
