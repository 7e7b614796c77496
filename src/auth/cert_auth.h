#pragma once

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// Makes sure the server can log the application in by its TLS client
// certificate: the "cert" method, its configuration, the access policy, a
// local client certificate and the role "webapp" trusting it. What exists
// is left alone, except that the configuration is written again in a run
// that unsealed the server and the role on every call. When the server
// refuses the list of auth methods for lack of rights, a root token is
// first regenerated from the stored unseal keys. Every failure that stops
// it ends the run.
Result<void> setCertAuthConfig(vault::Client& clt);

}  // namespace sealkeep::auth
