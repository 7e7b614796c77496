#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "seal/own_root_tokens.h"
#include "seal/seal_config.h"
#include "vault/client.h"

namespace sealkeep::auth {

// What an auth method's setup leaves for its last step. The application's
// role is written last, after the policy, the method's configuration and the
// key/value engine are in place, and not at all while one of them is in
// doubt: a working application login then always means a complete setup,
// and a run that stopped halfway leaves no role, so the next one sets up
// again instead of logging in to a half-made server.
struct AuthSetup {
  bool roleNeeded = true;            // Kubernetes: false when the method has roles already
  bool clientCertGenerated = false;  // certificates: this run issued a new client pair
  std::vector<std::string> inDoubt;  // the pieces a failure that is only logged left unsure
};

// The line that says why the role stays unwritten: every piece in doubt.
std::string roleHeldBackLine(const AuthSetup& setup);

// Reads the list of auth methods ("/sys/auth"). A token the server refuses
// (none, a revoked one, one without the rights) is first replaced by a root
// token regenerated from `ukeys` (the -u keys) or the unseal keys stored as
// `seal` says, which goes to `own`, and the list read again ("Error reading
// auth method enabled: %v" ends the run when that fails too). Any other
// failure ends the run with `failurePrefix` and the error.
vault::Answer readAuthMethods(vault::Client& clt, const seal::SealConfig& seal, const std::vector<std::string>& ukeys,
                              seal::OwnRootTokens& own, std::string_view failurePrefix);

}  // namespace sealkeep::auth
