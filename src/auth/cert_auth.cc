/*
 * Sets up certificate login in two calls that must run in this order. setCertAuthConfig mounts the
 * "cert" method, sets its configuration and the policy, reads the role, and keeps or issues the
 * client pair. It returns a CertSetup that writeCertRole then takes. Steps that fail but are only
 * logged are added to inDoubt, and while any remain, writeCertRole skips the role so the next run
 * sets everything up again.
 */
#include "auth/cert_auth.h"

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "base/files.h"
#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::auth {
namespace {

constexpr char kRolePath[] = "auth/cert/certs/webapp";

// Not fatal, but the role waits for it: false when the write failed.
Result<bool> ensureCertConfig(vault::Client& clt, const vault::Token& token) {
  // One flag is enforced, with no read-back, so a write answered without a record is logged from
  // that empty answer.
  SK_ASSIGN_OR_RETURN(const ObjectState state,
                      ensureObject(clt, token, "/auth/cert/config",
                                   {{.name = "disable_binding", .value = "false", .kind = FieldKind::flag}},
                                   {.what = "cert auth configuration",
                                    .existing = "Certificate config exists: ",
                                    .written = "Successfully set cert config: ",
                                    .writeFailed = "Failed to write cert auth config: "}));
  // Both unchanged and written count as configured; only a failed write puts the configuration in
  // doubt.
  return state != ObjectState::writeFailed;
}

}  // namespace

Result<CertSetup> setCertAuthConfig(vault::Client& clt, const vault::Token& token, const AuthConfig& config) {
  CertSetup found;
  SK_TRY(ensureAuthMethod(clt, token, "cert", "certificate auth for quorvel app deployment",
                          "certificate auth settings: ", "Successfully set certificate auth settings: ",
                          "Failed to set certificate auth method: "));
  SK_ASSIGN_OR_RETURN(const bool configured, ensureCertConfig(clt, token));
  // These notes are what roleHeldBackLine prints when writeCertRole skips the role.
  if (!configured) found.setup.inDoubt.emplace_back("the cert auth configuration was not written");
  SK_ASSIGN_OR_RETURN(const bool policy, ensurePolicy(clt, token));
  if (!policy) found.setup.inDoubt.emplace_back("the access policy could not be read");

  vault::Answer role = vault::read(clt, token, kRolePath);
  if (!role) {
    // A refused role read is returned as a refusal, unlike other read failures, which are only
    // logged and leave found.role empty, as if no role existed.
    if (role.error().kind == ErrorKind::denied) {
      return std::unexpected(endRunUnlessDenied("Error getting certificate role: ", role.error()));
    }
    logLine("Error getting certificate role: " + role.error().message);
  } else {
    found.role = *role;
  }

  // The pair is issued anew only when it cannot be used, whatever the role:
  // the role is written last, so a setup that stopped after this point (an
  // engine of another type at secret/, say) left no role, and each retry
  // would replace a good pair for nothing. The role, once written, trusts
  // the pair that is there.
  Result<bool> generated = ensureClientCertificate(config, false);
  // Any failure to check or issue the pair ends the run, refusal or not.
  if (!generated) return std::unexpected(endRun("Failed to ensure client certificate: ", generated.error()));
  found.setup.clientCertGenerated = *generated;
  return found;
}

Result<void> writeCertRole(vault::Client& clt, const vault::Token& token, const AuthConfig& config,
                           const CertSetup& found) {
  // No role is written while any piece is in doubt, and the run does not fail, so the next run
  // repeats the setup.
  if (!found.setup.inDoubt.empty()) {
    logLine(roleHeldBackLine(found.setup));
    return {};
  }
  // The role trusts the certificate now on disk, which may be a pair this run just issued.
  Result<std::string> certificate = readWholeFile(config.clientCertPath);
  if (!certificate) return std::unexpected(endRun("Failed to read certificate file: ", certificate.error()));
  // Kind and shownAs let the server's other spellings count as equal: a role showing token_ttl
  // "1440m" matches ttl "24h", since both are 86400 seconds.
  const std::vector<DesiredField> desired{
      {.name = "certificate", .value = std::move(*certificate)},
      {.name = "policies", .value = kPolicyName, .kind = FieldKind::list, .shownAs = {"token_policies", "policies"}},
      {.name = "display_name", .value = kRoleName},
      {.name = "ttl", .value = "24h", .kind = FieldKind::seconds, .shownAs = {"token_ttl", "ttl"}}};
  std::vector<std::string> differing = differingFields(found.role, desired);
  if (differing.empty()) {
    logLine("Certificate role exists: " + vault::printResponse(found.role));
    return {};
  }
  if (found.role) {
    logLine("The certificate role webapp differs from what the application needs (" + nameList(differing) +
            "): writing it again");
  }
  vault::Answer written = vault::write(clt, token, kRolePath, desiredBody(desired));
  if (!written) return std::unexpected(endRunUnlessDenied("Failed to create certificate role: ", written.error()));
  // A write answered with a record ends here, with no read-back and no success line.
  if (*written) return {};

  vault::Answer role = vault::read(clt, token, kRolePath);
  if (!role) return std::unexpected(endRunUnlessDenied("Failed to get certificate role just created: ", role.error()));
  // The success line tells whether this run issued the pair the role now trusts.
  logLine((found.setup.clientCertGenerated ? "Successfully created certificate role with generated client certificate: "
                                           : "Successfully configured certificate role: ") +
          vault::printResponse(*role));
  return {};
}

}  // namespace sealkeep::auth
