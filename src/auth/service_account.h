#pragma once

#include <string_view>

#include "base/error.h"
#include "kube/api.h"
#include "vault/auth_login.h"

namespace sealkeep::auth {

// Where Kubernetes mounts the pod's service-account token.
inline constexpr std::string_view kServiceAccountTokenPath = kube::kTokenPath;

// The Kubernetes login of `role`, with the service-account token file read
// whole and unchanged.
Result<vault::KubernetesLogin> prepareKubernetesLogin(std::string_view role);

}  // namespace sealkeep::auth
