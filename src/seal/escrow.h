#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sealkeep::seal {

// Escrow: at the init, each of the operators gets one key share encrypted
// to their own OpenPGP key, so that when every key store is lost, enough of
// them together can still unseal the server, or make a root token, by hand.
// The variable names a directory of the operators' public keys, one file
// "<name>.asc" each; the init writes "<escrow dir>/<name>.asc", an
// ASCII-armored OpenPGP message whose clear text is the share exactly as
// the server handed it out (its base64 text).
inline constexpr char kEscrowKeysEnv[] = "SEALKEEP_ESCROW_KEYS";

// One operator's key, read and checked.
struct EscrowRecipient {
  std::string name;  // the key file's name, which the escrow file takes
  std::string keyText;
  std::string fingerprint;
};

// Where the shares go, and to whom: the key files in the order of their
// names, the first share to the first.
struct EscrowPlan {
  std::string dir;
  std::vector<EscrowRecipient> recipients = {};
};

// The plan for an init of `shares` shares, `threshold` of which open the
// server, into `escrowDir`; nothing when kEscrowKeysEnv is not set. Fewer
// key files than the threshold (the operators could not open the server),
// more than the shares (someone would get none), a file that cannot be read
// or holds no usable public key, or a private key, are the error, naming
// the file: checked before the init is sent, the server untouched.
Result<std::optional<EscrowPlan>> escrowPlan(const std::string& escrowDir, int shares, int threshold);

// Encrypts keys[i] to the i-th recipient and writes each file (mode 0600,
// its directory 0700). Every share is encrypted before any file is
// written; a file of the same name from an earlier init is kept beside it
// under its name and the UTC time. The paths written.
Result<std::vector<std::string>> writeEscrow(const EscrowPlan& plan, const std::vector<std::string>& keys);

// writeEscrow after an init whose keys are stored (or failed to be): the
// outcome is logged, a failure loudly, and never fails the init.
void escrowInitKeys(const EscrowPlan& plan, const std::vector<std::string>& keys);

}  // namespace sealkeep::seal
