#include "auth/cert_auth.h"

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "base/files.h"
#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::auth {
namespace {

constexpr char kRolePath[] = "auth/cert/certs/webapp";

Result<void> ensureCertMethod(vault::Client& clt, const std::optional<vault::VaultResponse>& methods) {
  if (const Json* cert = dataMember(methods, "cert/")) {
    logLine("certificate auth settings: " + vault::printValue(*cert));
    return {};
  }
  vault::Answer enabled = vault::write(
      clt, "/sys/auth/cert", {{"type", "cert"}, {"description", "certificate auth for quorvel app deployment"}});
  if (!enabled) return std::unexpected(endRun("Failed to set certificate auth method: ", enabled.error()));
  logLine("Successfully set certificate auth settings: " + vault::printResponse(*enabled));
  return {};
}

// Not fatal, but the role waits for it: false when the write failed.
bool ensureCertConfig(vault::Client& clt, bool unsealed) {
  vault::Answer config = vault::read(clt, "/auth/cert/config");
  if (config && *config && !unsealed) {
    logLine("Certificate config exists: " + vault::printResponse(*config));
    return true;
  }
  vault::Answer written = vault::write(clt, "/auth/cert/config", {{"disable_binding", "false"}});
  if (!written) {
    logLine("Failed to write cert auth config: " + written.error().message);
    return false;
  }
  logLine("Successfully set cert config: " + vault::printResponse(*written));
  return true;
}

}  // namespace

Result<void> writeCertRole(vault::Client& clt, const AuthConfig& config, const AuthSetup& setup) {
  if (!setup.inDoubt.empty()) {
    logLine(roleHeldBackLine(setup));
    return {};
  }
  const bool clientCertGenerated = setup.clientCertGenerated;
  Result<std::string> certificate = readWholeFile(config.clientCertPath);
  if (!certificate) return std::unexpected(endRun("Failed to read certificate file: ", certificate.error()));
  vault::Answer written = vault::write(clt, kRolePath,
                                       {{"certificate", std::move(*certificate)},
                                        {"policies", kPolicyName},
                                        {"display_name", kRoleName},
                                        {"ttl", "24h"}});
  if (!written) return std::unexpected(endRun("Failed to create certificate role: ", written.error()));
  if (*written) return {};

  vault::Answer role = vault::read(clt, kRolePath);
  if (!role) return std::unexpected(endRun("Failed to get certificate role just created: ", role.error()));
  logLine((clientCertGenerated ? "Successfully created certificate role with generated client certificate: "
                               : "Successfully configured certificate role: ") +
          vault::printResponse(*role));
  return {};
}

Result<AuthSetup> setCertAuthConfig(vault::Client& clt, const AuthConfig& config, const std::vector<std::string>& ukeys,
                                    bool unsealed, seal::OwnRootTokens& own) {
  AuthSetup setup;
  SK_ASSIGN_OR_RETURN(const std::optional<vault::VaultResponse> methods,
                      readAuthMethods(clt, config.seal, ukeys, own, "Error reading certificate auth config: "));
  SK_TRY(ensureCertMethod(clt, methods));
  if (!ensureCertConfig(clt, unsealed)) setup.inDoubt.emplace_back("the cert auth configuration was not written");
  SK_ASSIGN_OR_RETURN(const bool policy, ensurePolicy(clt));
  if (!policy) setup.inDoubt.emplace_back("the access policy could not be read");

  vault::Answer role = vault::read(clt, kRolePath);
  if (!role) logLine("Error getting certificate role: " + role.error().message);
  const bool roleExists = role && *role;

  Result<bool> generated = ensureClientCertificate(config, !roleExists);
  if (!generated) return std::unexpected(endRun("Failed to ensure client certificate: ", generated.error()));
  setup.clientCertGenerated = *generated;
  return setup;
}

}  // namespace sealkeep::auth
