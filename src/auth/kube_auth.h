#pragma once

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// The Kubernetes API server as pods reach it, and the issuer of the
// service-account tokens it signs.
inline constexpr char kKubernetesHost[] = "https://kubernetes.default.svc";
inline constexpr char kKubernetesIssuer[] = "https://kubernetes.default.svc.cluster.local";

// Makes sure the server can log the application in by its Kubernetes
// service-account token: the "kubernetes" method, its configuration (the
// pod's CA certificate; written again in a run that unsealed the server),
// the access policy and, when the method has no role at all, the role
// "webapp". A failed role listing is returned; every other failure that
// stops it ends the run.
Result<void> setKubeAuthConfig(vault::Client& clt);

}  // namespace sealkeep::auth
