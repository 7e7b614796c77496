#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "secrets/secrets_config.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::secrets {

// The version of the kv engine that serves `path`, learned the way the
// Vault and OpenBao CLIs learn it: "sys/internal/ui/mounts/<path>", which
// any token with some right below the mount may read (the application's
// own token included, so it works when a repeat run skips the setup).
// Version 2 only when the mount's "options" say "version" "2"; a server
// that answers 404 (without the endpoint) is taken as version 1. A failed
// lookup, or one still refused after the retries below, is the error.
Result<int> kvVersion(vault::Client& clt, const vault::Token& token, std::string_view path);

// A lookup refused for lack of rights is asked again this many times, this
// far apart: a cluster's standby may not know a fresh login token yet.
inline constexpr int kLookupRetries = 8;
inline constexpr std::chrono::milliseconds kLookupRetryWait{250};

// The version named by a mount entry (the "data" of that lookup): 2 when
// its "options" member holds "version" "2", 1 otherwise.
int kvVersionOf(const std::optional<vault::VaultResponse>& mount);

// Writes `secrets` as they are (one JSON object, numbers as written) at
// `config.basePath` followed by `path`. On a kv version 2 engine the object
// goes under "data", as that version wants it, and always with a
// check-and-set ("options": {"cas": N}) naming the version the key had when
// it was read just before (0 for a new key): the write then goes through
// whether or not the engine or the key requires check-and-set, and never
// overwrites a version another writer made in between. Replacing live data
// logs one line with its key names, never its values. A write refused for
// a version that moved on is read and written again once, then returned.
Result<void> put(vault::Client& lg, const vault::Token& token, const SecretsConfig& config, std::string_view path,
                 const JsonObject& secrets);

// Whether a refusal (kind denied) is logged where it happens, or left to the
// caller, who may set the server up and try again.
enum class Refusal { logged, leftToCaller };

// Writes the secret with `token` (the application's) and logs the outcome
// with its key names, never its values. A failed write is logged (a refusal
// as `refusal` says) and returned.
Result<void> writeSecrets(vault::Client& clg, const vault::Token& token, const SecretsConfig& config,
                          std::string_view secpath, const JsonObject& secs, Refusal refusal = Refusal::logged);

// Reads the secret back with `token` and logs its key names, never its
// values (on a kv version 2 engine those of "data" in the answer's data).
// Nothing stored there is no failure; a failed read is logged (a refusal as
// `refusal` says) and returned.
Result<void> listSecrets(vault::Client& clg, const vault::Token& token, const SecretsConfig& config,
                         std::string_view secpath, Refusal refusal = Refusal::logged);

}  // namespace sealkeep::secrets
