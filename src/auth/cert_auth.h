#pragma once

#include <string>
#include <vector>

#include "auth/auth_config.h"
#include "auth/auth_setup.h"
#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// Makes sure the server can log the application in by its TLS client
// certificate: the "cert" method, its configuration, the access policy and a
// local client certificate (at the paths of `config`); the role "webapp"
// that trusts it comes last (writeCertRole). What exists is left alone,
// except that the configuration is written again when `unsealed` (this run
// unsealed the server). When the server refuses the list of auth methods
// for lack of rights, a root token is first regenerated from `ukeys` (the
// -u keys) or the stored unseal keys, and goes to `own`. Every failure that
// stops it ends the run.
Result<AuthSetup> setCertAuthConfig(vault::Client& clt, const AuthConfig& config, const std::vector<std::string>& ukeys,
                                    bool unsealed, seal::OwnRootTokens& own);

// Writes the role "webapp" with the current client certificate, on every
// call, unless a piece of `setup` is in doubt (then it says why and writes
// nothing). Every failure ends the run.
Result<void> writeCertRole(vault::Client& clt, const AuthConfig& config, const AuthSetup& setup);

}  // namespace sealkeep::auth
