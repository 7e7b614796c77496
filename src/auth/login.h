#pragma once

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// Logs in as the application "webapp": with the pod's service-account token
// on `clt` itself (Kubernetes mode), or with the issued client certificate
// through a certificate-login client made for this one login. On success
// `clt` carries the application's token and `loggedin` is set; on an error
// both are as before. Unusable login material ends the run.
Result<void> login(vault::Client& clt);

}  // namespace sealkeep::auth
