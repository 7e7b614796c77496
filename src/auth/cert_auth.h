#pragma once

#include <optional>
#include <string>

#include "auth/auth_config.h"
#include "auth/auth_setup.h"
#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::auth {

// What the certificate setup found of the role, for its last step.
struct CertSetup {
  AuthSetup setup;
  std::optional<vault::VaultResponse> role;  // the role "webapp" as read, if any
};

// Makes sure the server can log the application in by its TLS client
// certificate, with `token`: the "cert" method, its configuration and the
// access policy as the application needs them, and a local client
// certificate (at the paths of `config`); the role "webapp" that trusts it
// comes last (writeCertRole). The pair there is kept while it can be used
// (clientPairUsable), with or without the role, and issued anew otherwise.
// A refusal is returned (kind denied, see endRunUnlessDenied); every other
// failure that stops it ends the run.
Result<CertSetup> setCertAuthConfig(vault::Client& clt, const vault::Token& token, const AuthConfig& config);

// Brings the role "webapp" to the current client certificate, the policy,
// the display name and the TTL, writing it when missing or different,
// unless a piece of the setup is in doubt (then it says why and writes
// nothing). A refusal is returned; every other failure ends the run.
Result<void> writeCertRole(vault::Client& clt, const vault::Token& token, const AuthConfig& config,
                           const CertSetup& found);

}  // namespace sealkeep::auth
