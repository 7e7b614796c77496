#include "auth/setup_inputs.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "auth/client_cert.h"
#include "auth/pem.h"
#include "auth/service_account.h"
#include "base/files.h"
#include "base/openssl_types.h"

namespace sealkeep::auth {
namespace {

// The system's reason alone: the line names the file itself.
std::string reasonOf(const Error& error) { return error.cause ? error.cause->message : error.message; }

Result<X509Ptr> readCertificate(const std::string& path, const char* what) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return fail(std::string("cannot read ") + what + " " + path + ": " + reasonOf(text.error()));
  Result<X509Ptr> cert = parsePEMCertificate(*text);
  if (!cert) return fail(std::string(what) + " " + path + " is not a PEM certificate: " + cert.error().message);
  return cert;
}

// The nearest directory on the way to `dir` that exists must let this
// process create what is missing below it, or write there itself.
Result<void> writableDirectory(const std::string& dir) {
  std::string at = dir;
  while (::access(at.c_str(), F_OK) != 0 && errno == ENOENT) {
    const std::string parent = parentDirectory(at);
    if (parent == at) break;
    at = parent;
  }
  if (::access(at.c_str(), W_OK | X_OK) != 0) {
    return fail("the client certificate cannot be written to " + dir + ": " + at + ": " + systemReason(errno));
  }
  return {};
}

Result<void> checkCertificateMode(const AuthConfig& config) {
  SK_ASSIGN_OR_RETURN(X509Ptr caCert, readCertificate(config.caCertPath, "the CA certificate"));
  if (clientPairUsable(config.clientCertPath, config.clientKeyPath)) return {};
  Result<std::string> keyText = readWholeFile(config.caKeyPath);
  if (!keyText) return fail("cannot read the CA key " + config.caKeyPath + ": " + reasonOf(keyText.error()));
  WipeOnExit wipeKey{*keyText};
  Result<EvpPkeyPtr> caKey = parsePEMPrivateKey(*keyText);
  if (!caKey) return fail("the CA key " + config.caKeyPath + " is not a PEM private key: " + caKey.error().message);
  if (X509_check_private_key(caCert.get(), caKey->get()) != 1) {
    return fail("the CA key " + config.caKeyPath + " is not the key of the CA certificate " + config.caCertPath);
  }
  return writableDirectory(parentDirectory(config.clientCertPath));
}

Result<void> checkKubernetesMode(const AuthConfig& config) {
  SK_TRY(readCertificate(config.kubeCaCertPath, "the Kubernetes CA certificate"));
  const std::string tokenPath(kServiceAccountTokenPath);
  if (::access(tokenPath.c_str(), R_OK) != 0) {
    return fail("cannot read the service-account token " + tokenPath + ": " + systemReason(errno));
  }
  return {};
}

}  // namespace

Result<void> checkSetupInputs(const AuthConfig& config, bool inKube) {
  Result<void> checked = inKube ? checkKubernetesMode(config) : checkCertificateMode(config);
  if (!checked)
    return std::unexpected(endRun("Not initializing vault, the setup after it would fail: ", checked.error()));
  return {};
}

}  // namespace sealkeep::auth
