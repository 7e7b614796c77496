#pragma once

#include "auth/auth_config.h"
#include "base/error.h"

namespace sealkeep::auth {

// What the setup after an init will need of this machine, checked before
// the init is sent: a fault found only after it would leave an initialised
// server and no setup. In certificate mode the local CA certificate (it is
// also the login's trust anchor) and, unless a usable client pair is there
// already, the CA key that signs a new one (readable, parsed, the key of
// that certificate) and a directory the pair can be written to; in
// Kubernetes mode the pod's CA certificate and its service-account token.
// The error names the file and the fault.
Result<void> checkSetupInputs(const AuthConfig& config, bool inKube);

}  // namespace sealkeep::auth
