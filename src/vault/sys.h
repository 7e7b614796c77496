#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::vault {

// The typed server operations. A failure status (404 included) is the
// VaultError; a body that does not decode is the decoder's error. Each goes
// to the root namespace, the only one that serves them, whatever namespace
// the client was given.

Result<HealthStatus> sysHealth(Client& client);

// Abandoning an initialisation the server has already carried out loses
// its keys for good, so "sys/init" waits longer than the client's own limit.
inline constexpr std::chrono::milliseconds kInitTimeLimit = std::chrono::minutes(2);

// A failure without an answer (connection, TLS, time limit) is
// ErrorKind::transport: the server may or may not have initialised.
Result<InitResult> sysInit(Client& client, int secretShares, int secretThreshold);
// The same request, answering the body as the server sent it: the unseal
// keys in it exist nowhere else, so a caller may want to keep it whole even
// when it does not decode. A failure without an answer is of kind transport:
// the server may have carried the init out all the same.
// With `recoveryKeys` the shares are recovery keys, as a server with an
// auto-unseal seal hands out, which refuses secret shares.
Result<std::string> sysInitAnswer(Client& client, int secretShares, int secretThreshold, bool recoveryKeys = false);
Result<SealStatus> sysSealStatus(Client& client);
Result<SealStatus> sysUnseal(Client& client, std::string_view key);
// Forgets the key shares submitted so far (an unseal's progress).
Result<SealStatus> sysUnsealReset(Client& client);
// Opens a generate-root attempt with an empty OTP and PGP key, so the
// server generates the OTP.
Result<GenerateRootStatus> sysGenerateRootAttempt(Client& client);
Result<GenerateRootStatus> sysGenerateRootUpdate(Client& client, std::string_view key, std::string_view nonce);
// Cancels the generate-root attempt in progress (DELETE).
Result<void> sysGenerateRootCancel(Client& client);

}  // namespace sealkeep::vault
