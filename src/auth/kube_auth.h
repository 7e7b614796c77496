#pragma once

#include <optional>
#include <string>

#include "auth/auth_config.h"
#include "auth/auth_setup.h"
#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::auth {

// The Kubernetes API server as pods reach it, and the issuer of the
// service-account tokens it signs.
inline constexpr char kKubernetesHost[] = "https://kubernetes.default.svc";
inline constexpr char kKubernetesIssuer[] = "https://kubernetes.default.svc.cluster.local";
// The one service account the role "webapp" lets log in, and its namespace.
inline constexpr char kRoleServiceAccount[] = "default";
inline constexpr char kRoleNamespace[] = "default";

// What the Kubernetes setup found of the role, for its last step.
struct KubeSetup {
  AuthSetup setup;
  std::optional<vault::VaultResponse> role;  // the role "webapp" as read, if any
};

// Makes sure the server can log the application in by its Kubernetes
// service-account token, with `token`: the "kubernetes" method, its
// configuration (the API server and the pod's CA certificate,
// `config.kubeCaCertPath`) and the access policy as the application needs
// them, and reads the role "webapp" (other roles of the method play no
// part). A refusal is returned (kind denied, see endRunUnlessDenied); a failed
// role read that is no refusal is returned as it is; every other failure
// that stops it ends the run.
Result<KubeSetup> setKubeAuthConfig(vault::Client& clt, const vault::Token& token, const AuthConfig& config);

// Brings the role "webapp" to the bound account and namespace, the policy
// and the TTL, writing it when missing or different, unless a piece of the
// setup is in doubt (then it says why and writes nothing). A refusal is
// returned; every other failure ends the run.
Result<void> writeKubeRole(vault::Client& clt, const vault::Token& token, const KubeSetup& found);

}  // namespace sealkeep::auth
