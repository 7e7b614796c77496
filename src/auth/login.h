#pragma once

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// Logs in as the application "webapp": with the pod's service-account token
// on `clt` itself (Kubernetes mode), or with the issued client certificate
// through a certificate-login client made for this one login. On success
// `clt` carries the application's token and `loggedin` is set; on an error
// both are as before. A missing service-account token ends the run; missing
// or unusable client certificate files are a failed login, which the setup
// mends by issuing new ones.
Result<void> login(vault::Client& clt);

}  // namespace sealkeep::auth
