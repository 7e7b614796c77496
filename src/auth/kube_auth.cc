#include "auth/kube_auth.h"

#include "auth/policy.h"
#include "base/files.h"
#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::auth {
namespace {

constexpr char kConfigPath[] = "/auth/kubernetes/config";
constexpr char kRolePath[] = "auth/kubernetes/role/webapp";

Result<void> ensureKubeMethod(vault::Client& clt, const AuthConfig& config, const std::vector<std::string>& ukeys,
                              seal::OwnRootTokens& own) {
  SK_ASSIGN_OR_RETURN(const std::optional<vault::VaultResponse> methods,
                      readAuthMethods(clt, config.seal, ukeys, own, "Error reading auth method enabled: "));
  if (const Json* kube = dataMember(methods, "kubernetes/")) {
    logLine("kubernetes auth settings: " + vault::printValue(*kube));
    return {};
  }
  vault::Answer enabled = vault::write(
      clt, "/sys/auth/kubernetes", {{"type", "kubernetes"}, {"description", "k8s auth for quorvel app deployment"}});
  if (!enabled) return std::unexpected(endRun("Failed to set kubernetes auth method: ", enabled.error()));
  logLine("Successfully set kubernetes auth settings: " + vault::printResponse(*enabled));
  return {};
}

// The answer is false when the write failed: the role then waits.
Result<bool> ensureKubeConfig(vault::Client& clt, const std::string& caCertPath, bool unsealed) {
  vault::Answer config = vault::read(clt, kConfigPath);
  if (config && *config && !unsealed) {
    logLine("Kube config exists: " + vault::printResponse(*config));
    return true;
  }
  Result<std::string> ca = readWholeFile(caCertPath);
  if (!ca) return std::unexpected(endRun("Can't read ca cert file: ", ca.error()));
  vault::Answer written = vault::write(
      clt, kConfigPath,
      {{"kubernetes_host", kKubernetesHost}, {"kubernetes_ca_cert", std::move(*ca)}, {"issuer", kKubernetesIssuer}});
  if (!written) {
    logLine("Failed to write kube auth config: " + written.error().message);
    return false;
  }
  if (*written) {
    logLine("Successfully set kube config: " + vault::printResponse(*written));
    return true;
  }
  vault::Answer readBack = vault::read(clt, kConfigPath);
  if (!readBack) return std::unexpected(endRun("Failed to set auth config for kubernetes: ", readBack.error()));
  logLine("Successfully set kube config: " + vault::printResponse(*readBack));
  return true;
}

}  // namespace

Result<AuthSetup> setKubeAuthConfig(vault::Client& clt, const AuthConfig& config, const std::vector<std::string>& ukeys,
                                    bool unsealed, seal::OwnRootTokens& own) {
  AuthSetup setup;
  SK_TRY(ensureKubeMethod(clt, config, ukeys, own));
  SK_ASSIGN_OR_RETURN(const bool configured, ensureKubeConfig(clt, config.kubeCaCertPath, unsealed));
  if (!configured) setup.inDoubt.emplace_back("the kubernetes auth configuration was not written");
  SK_ASSIGN_OR_RETURN(const bool policy, ensurePolicy(clt));
  if (!policy) setup.inDoubt.emplace_back("the access policy could not be read");

  vault::Answer roles = vault::list(clt, "auth/kubernetes/role");
  if (!roles) {
    logLine("Error getting role: " + roles.error().message);
    return std::unexpected(roles.error());
  }
  if (const std::optional<vault::VaultResponse>& listed = *roles; listed && listed->Data && !listed->Data->empty()) {
    logLine("Existing roles: " + vault::printResponse(listed));
    setup.roleNeeded = false;
  }
  return setup;
}

Result<void> writeKubeRole(vault::Client& clt, const AuthSetup& setup) {
  if (!setup.roleNeeded) return {};
  if (!setup.inDoubt.empty()) {
    logLine(roleHeldBackLine(setup));
    return {};
  }
  vault::Answer written = vault::write(clt, kRolePath,
                                       {{"bound_service_account_names", "default"},
                                        {"bound_service_account_namespaces", "default"},
                                        {"policies", kPolicyName},
                                        {"ttl", "24h"}});
  if (!written) return std::unexpected(endRun("Failed to create role: ", written.error()));
  if (*written) return {};
  vault::Answer role = vault::read(clt, kRolePath);
  if (!role) return std::unexpected(endRun("Failed to get role just created: ", role.error()));
  logLine("Successfully created role: " + vault::printResponse(*role));
  return {};
}

}  // namespace sealkeep::auth
