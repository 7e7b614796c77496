/*
 * Sets up the kubernetes auth method for the application in two calls, made in order.
 * setKubeAuthConfig ensures the method, its configuration and the access policy. It records in the
 * returned KubeSetup each piece left in doubt, then reads the role "webapp". writeKubeRole uses
 * that record and that read: it writes nothing while anything is in doubt, and otherwise compares
 * the role field by field and writes it only when it is missing or differs. A refusal is handed
 * back to the caller through endRunUnlessDenied; other failures end the run, except a failed role
 * read, which is returned unchanged.
 */
#include "auth/kube_auth.h"

#include "auth/policy.h"
#include "base/files.h"
#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::auth {
namespace {

constexpr char kConfigPath[] = "/auth/kubernetes/config";
constexpr char kRolePath[] = "auth/kubernetes/role/webapp";

// The answer is false when the write failed: the role then waits.
Result<bool> ensureKubeConfig(vault::Client& clt, const vault::Token& token, const std::string& caCertPath) {
  // The file is read on every run, even when the server already holds a configuration, because its
  // text is the desired value the read is compared against.
  Result<std::string> ca = readWholeFile(caCertPath);
  // An unreadable file ends the run before any request for the configuration.
  if (!ca) return std::unexpected(endRun("Can't read ca cert file: ", ca.error()));
  // All three fields use the default text kind, so the CA certificate matches despite trailing
  // line breaks.
  SK_ASSIGN_OR_RETURN(const ObjectState state,
                      ensureObject(clt, token, kConfigPath,
                                   {{.name = "kubernetes_host", .value = kKubernetesHost},
                                    {.name = "kubernetes_ca_cert", .value = std::move(*ca)},
                                    {.name = "issuer", .value = kKubernetesIssuer}},
                                   {.what = "kubernetes auth configuration",
                                    .existing = "Kube config exists: ",
                                    .written = "Successfully set kube config: ",
                                    .writeFailed = "Failed to write kube auth config: ",
                                    .readBack = true,
                                    .readBackFailed = "Failed to set auth config for kubernetes: "}));
  // Only a failed write gives false; every other state counts as configured.
  return state != ObjectState::writeFailed;
}

}  // namespace

Result<KubeSetup> setKubeAuthConfig(vault::Client& clt, const vault::Token& token, const AuthConfig& config) {
  KubeSetup found;
  SK_TRY(ensureAuthMethod(clt, token, "kubernetes", "k8s auth for quorvel app deployment", "kubernetes auth settings: ",
                          "Successfully set kubernetes auth settings: ", "Failed to set kubernetes auth method: "));
  SK_ASSIGN_OR_RETURN(const bool configured, ensureKubeConfig(clt, token, config.kubeCaCertPath));
  // A failed configuration write does not stop the setup here. It is recorded so that
  // writeKubeRole holds the role back.
  if (!configured) found.setup.inDoubt.emplace_back("the kubernetes auth configuration was not written");
  SK_ASSIGN_OR_RETURN(const bool policy, ensurePolicy(clt, token));
  if (!policy) found.setup.inDoubt.emplace_back("the access policy could not be read");

  // The role is read directly by its name; other roles of the method are never listed or
  // considered.
  vault::Answer role = vault::read(clt, token, kRolePath);
  if (!role) {
    if (role.error().kind == ErrorKind::denied) {
      // Only a refusal goes through endRunUnlessDenied. Any other error is logged and returned
      // unchanged, leaving the caller to decide.
      return std::unexpected(endRunUnlessDenied("Error getting role: ", role.error()));
    }
    logLine("Error getting role: " + role.error().message);
    return std::unexpected(role.error());
  }
  found.role = *role;
  return found;
}

Result<void> writeKubeRole(vault::Client& clt, const vault::Token& token, const KubeSetup& found) {
  // Any doubt skips the role entirely and still returns success, so the role waits for a later
  // run.
  if (!found.setup.inDoubt.empty()) {
    logLine(roleHeldBackLine(found.setup));
    return {};
  }
  // policies and ttl are read back first under their token_ names. ttl is compared in seconds, so
  // a read token_ttl of 86400 matches "24h".
  const std::vector<DesiredField> desired{
      {.name = "bound_service_account_names", .value = kRoleServiceAccount, .kind = FieldKind::list},
      {.name = "bound_service_account_namespaces", .value = kRoleNamespace, .kind = FieldKind::list},
      {.name = "policies", .value = kPolicyName, .kind = FieldKind::list, .shownAs = {"token_policies", "policies"}},
      {.name = "ttl", .value = "24h", .kind = FieldKind::seconds, .shownAs = {"token_ttl", "ttl"}}};
  std::vector<std::string> differing = differingFields(found.role, desired);
  if (differing.empty()) {
    logLine("Existing role: " + vault::printResponse(found.role));
    return {};
  }
  // The drift line appears only when a role existed; an empty read makes every field differ and
  // writes silently.
  if (found.role) {
    logLine("The role webapp differs from what the application needs (" + nameList(differing) + "): writing it again");
  }
  vault::Answer written = vault::write(clt, token, kRolePath, desiredBody(desired));
  if (!written) return std::unexpected(endRunUnlessDenied("Failed to create role: ", written.error()));
  // A write answered with a record ends here; otherwise the role is read back so its contents can
  // be logged.
  if (*written) return {};
  vault::Answer role = vault::read(clt, token, kRolePath);
  if (!role) return std::unexpected(endRunUnlessDenied("Failed to get role just created: ", role.error()));
  logLine("Successfully created role: " + vault::printResponse(*role));
  return {};
}

}  // namespace sealkeep::auth
