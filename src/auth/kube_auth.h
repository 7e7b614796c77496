#pragma once

#include <string>
#include <vector>

#include "auth/auth_config.h"
#include "auth/auth_setup.h"
#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// The Kubernetes API server as pods reach it, and the issuer of the
// service-account tokens it signs.
inline constexpr char kKubernetesHost[] = "https://kubernetes.default.svc";
inline constexpr char kKubernetesIssuer[] = "https://kubernetes.default.svc.cluster.local";

// Makes sure the server can log the application in by its Kubernetes
// service-account token: the "kubernetes" method, its configuration (the
// pod's CA certificate, `config.kubeCaCertPath`; written again when
// `unsealed`, in a run that unsealed the server) and the access policy, and
// finds whether the method has any role. A token the server refuses is first
// replaced by a root token regenerated from `ukeys` (the -u keys) or the
// stored unseal keys, which goes to `own`. A failed role listing is
// returned; every other failure that stops it ends the run.
Result<AuthSetup> setKubeAuthConfig(vault::Client& clt, const AuthConfig& config, const std::vector<std::string>& ukeys,
                                    bool unsealed, seal::OwnRootTokens& own);

// Writes the role "webapp" when the method had no role at all, unless a
// piece of `setup` is in doubt (then it says why and writes nothing). Every
// failure ends the run.
Result<void> writeKubeRole(vault::Client& clt, const AuthSetup& setup);

}  // namespace sealkeep::auth
