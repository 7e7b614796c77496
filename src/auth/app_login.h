#pragma once

#include "auth/auth_config.h"
#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// Logs in as the application "webapp": with the pod's service-account token
// on `clt` itself (`inKube`, Kubernetes mode), or with the issued client
// certificate (the paths of `config`) through a certificate-login client
// made for this one login. Success means the application is logged in, and
// `clt` carries its token; on an error `clt` is as before. A missing
// service-account token ends the run; missing or unusable client
// certificate files are a failed login, which the setup mends by issuing
// new ones.
Result<void> login(vault::Client& clt, const AuthConfig& config, bool inKube);

}  // namespace sealkeep::auth
