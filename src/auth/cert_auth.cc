#include "auth/cert_auth.h"

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "base/files.h"
#include "base/log.h"
#include "hashi_setup/settings.h"
#include "seal/generate_root_refusal.h"
#include "seal/key_store.h"
#include "seal/root_token.h"
#include "seal/store_key.h"
#include "vault/print.h"

namespace sealkeep::auth {
namespace {

constexpr char kRolePath[] = "auth/cert/certs/webapp";

// Regains a root token from the stored unseal keys, then reads the list of
// auth methods again.
Result<vault::Answer> recoverRootToken(vault::Client& clt) {
  // Without a usable store key the stored keys cannot be read: the same
  // failure as an unreadable store.
  Result<std::string> store_key = seal::loadStoreKey();
  if (!store_key) return std::unexpected(endRun("Failed to retrieve user keys: ", store_key.error()));
  seal::StoredKeys stored = seal::cstorer(*store_key);
  if (stored.error || stored.keys.size() < static_cast<size_t>(settings.secretThreshold)) {
    return std::unexpected(endRun("Failed to retrieve user keys: " +
                                  (stored.error ? stored.error->message : std::string("<nil>"))));
  }
  Result<void> installed = seal::setClientToken(clt, "", stored.keys);
  if (!installed) {
    if (seal::generateRootRefused(installed.error())) {
      logLine(installed.error().message);
      return std::unexpected(seal::generateRootRefusedError());
    }
    // A failed regeneration already carries its own fatal line.
    if (installed.error().endsRun) return std::unexpected(installed.error());
    return std::unexpected(endRun("Failed to set root token: ", installed.error()));
  }
  logLine("Successfully set root token");
  vault::Answer again = vault::read(clt, "/sys/auth");
  if (again.error) return std::unexpected(endRun("Error reading auth method enabled: ", *again.error));
  return again;
}

Result<vault::Answer> readAuthMethods(vault::Client& clt) {
  vault::Answer methods = vault::read(clt, "/sys/auth");
  if (!methods.error) return methods;
  if (methods.error->message.find("permission denied") != std::string::npos) return recoverRootToken(clt);
  return std::unexpected(endRun("Error reading certificate auth config: ", *methods.error));
}

Result<void> ensureCertMethod(vault::Client& clt, const vault::Answer& methods) {
  if (const vault::Json* cert = dataMember(methods.response, "cert/")) {
    logLine("certificate auth settings: " + vault::printValue(*cert));
    return {};
  }
  vault::Answer enabled = vault::write(
      clt, "/sys/auth/cert",
      {{"type", "cert"}, {"description", "certificate auth for quorvel app deployment"}});
  if (enabled.error) return std::unexpected(endRun("Failed to set certificate auth method: ", *enabled.error));
  logLine("Successfully set certificate auth settings: " + vault::printResponse(enabled.response));
  return {};
}

// Not fatal: a method without its configuration still takes the role.
void ensureCertConfig(vault::Client& clt) {
  vault::Answer config = vault::read(clt, "/auth/cert/config");
  if (!config.error && config.response && !unsealed) {
    logLine("Certificate config exists: " + vault::printResponse(config.response));
    return;
  }
  vault::Answer written = vault::write(clt, "/auth/cert/config", {{"disable_binding", "false"}});
  if (written.error) {
    logLine("Failed to write cert auth config: " + written.error->message);
  } else {
    logLine("Successfully set cert config: " + vault::printResponse(written.response));
  }
}

Result<void> writeRole(vault::Client& clt, bool clientCertGenerated) {
  Result<std::string> certificate = readWholeFile(vaultPath(settings.quorvel_clt_cert_path));
  if (!certificate) return std::unexpected(endRun("Failed to read certificate file: ", certificate.error()));
  vault::Answer written = vault::write(clt, kRolePath,
                                       {{"certificate", std::move(*certificate)},
                                        {"policies", kPolicyName},
                                        {"display_name", kRoleName},
                                        {"ttl", "24h"}});
  if (written.error) return std::unexpected(endRun("Failed to create certificate role: ", *written.error));
  if (written.response) return {};

  vault::Answer role = vault::read(clt, kRolePath);
  if (role.error) return std::unexpected(endRun("Failed to get certificate role just created: ", *role.error));
  logLine((clientCertGenerated ? "Successfully created certificate role with generated client certificate: "
                               : "Successfully configured certificate role: ") +
          vault::printResponse(role.response));
  return {};
}

}  // namespace

Result<void> setCertAuthConfig(vault::Client& clt) {
  SK_ASSIGN_OR_RETURN(const vault::Answer methods, readAuthMethods(clt));
  SK_TRY(ensureCertMethod(clt, methods));
  ensureCertConfig(clt);
  SK_TRY(ensurePolicy(clt));

  vault::Answer role = vault::read(clt, kRolePath);
  if (role.error) logLine("Error getting certificate role: " + role.error->message);
  const bool roleExists = !role.error && role.response;

  Result<bool> generated = ensureClientCertificate(!roleExists);
  if (!generated) return std::unexpected(endRun("Failed to ensure client certificate: ", generated.error()));
  return writeRole(clt, *generated);
}

}  // namespace sealkeep::auth
