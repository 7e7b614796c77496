#include "auth/app_login.h"

#include <algorithm>

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "auth/service_account.h"
#include "base/log.h"
#include "vault/auth_login.h"

namespace sealkeep::auth {
namespace {

Result<AppLogin> loggedIn(const vault::SecretAuth& auth) {
  return AppLogin{.token = vault::Token{auth.ClientToken}, .policies = auth.Policies};
}

Result<AppLogin> kubernetesLogin(vault::Client& clt) {
  Result<vault::KubernetesLogin> method = prepareKubernetesLogin(kRoleName);
  if (!method) {
    return std::unexpected(endRun("Failed to enable kubernetes authentication method: ", method.error()));
  }
  vault::Answer answer = vault::kubernetesLogin(clt, *method);
  if (!answer) {
    logLine("unable to log in with auth: " + answer.error().message);
    return std::unexpected(answer.error());
  }
  if (!*answer || !(*answer)->Auth) return fail("no auth info was returned after kube login");
  return loggedIn(*(*answer)->Auth);
}

// The certificate-login client, built from a whole client pair: under the
// pair's shared lock, so never from a pair another run is replacing, and
// only from one that matches. A pair that is missing or unusable is an
// error of kind ErrorKind::reissue, which a new pair mends.
Result<vault::Client> certLoginClient(vault::Client& clt, const AuthConfig& config,
                                      const CertLoginClientMaker& makeCertLoginClient) {
  const std::string& certPath = config.clientCertPath;
  const std::string& keyPath = config.clientKeyPath;
  // Without the lock (a directory this run may not write in) the pair is
  // still checked; only a replacement under way could then slip through.
  Result<FileLock> lock = lockClientPair(certPath, PairLock::shared);
  // The pair as checked is the pair presented: neither file is read again.
  Result<vault::http::SharedPair> pair = usableClientPair(certPath, keyPath);
  if (!pair) return std::unexpected(pair.error());
  if (!makeCertLoginClient) {
    return vault::makeCertLoginClient(clt, config.caCertPath, certPath, keyPath, std::move(*pair));
  }
  return makeCertLoginClient(clt, config.caCertPath, certPath, keyPath, std::move(*pair));
}

Result<AppLogin> certificateLogin(vault::Client& clt, const AuthConfig& config,
                                  const CertLoginClientMaker& makeCertLoginClient) {
  Result<vault::Client> certClient = certLoginClient(clt, config, makeCertLoginClient);
  // Not the end of the run: a client pair that is missing or unusable (a run
  // stopped before issuing it, or between writing its two files) sends the
  // run to the setup, which issues a new one.
  if (!certClient) {
    return std::unexpected(wrapError("Failed to create certificate authentication client: ", certClient.error()));
  }
  vault::Answer answer = vault::certLogin(*certClient);
  if (!answer) {
    logLine("failed to login: " + answer.error().message);
    return std::unexpected(answer.error());
  }
  const std::optional<vault::VaultResponse>& response = *answer;
  if (!response || !response->Auth) return fail("no auth info was returned after cert login");
  // An empty token would send every later request without one.
  if (response->Auth->ClientToken.empty()) {
    return fail("no auth info was returned after cert login: the answer's client_token is empty");
  }
  return loggedIn(*response->Auth);
}

}  // namespace

bool hasAppPolicy(const AppLogin& login) {
  return std::find(login.policies.begin(), login.policies.end(), kPolicyName) != login.policies.end();
}

Result<AppLogin> login(vault::Client& clt, const AuthConfig& config, bool inKube,
                       const CertLoginClientMaker& makeCertLoginClient) {
  return inKube ? kubernetesLogin(clt) : certificateLogin(clt, config, makeCertLoginClient);
}

}  // namespace sealkeep::auth
