/*
 * Logs in to Vault as the application's role, choosing by the global runinkube between a
 * Kubernetes login on `clt` and a client-certificate login. The certificate path makes a separate
 * client from the configured CA, certificate and key paths, logs in with it, and copies only the
 * resulting client token onto `clt`. Either path sets the global loggedin only on success.
 */
#include "auth/login.h"

#include "auth/policy.h"
#include "base/log.h"
#include "hashi_setup/settings.h"
#include "vault/login.h"

namespace sealkeep::auth {
namespace {

Result<void> kubernetesLogin(vault::Client& clt) {
  Result<vault::KubernetesLogin> method = vault::prepareKubernetesLogin(kRoleName);
  if (!method) {
    // A method that cannot be prepared ends the run, while a refused login below is returned for
    // the caller to handle.
    return std::unexpected(endRun("Failed to enable kubernetes authentication method: ", method.error()));
  }
  vault::Answer answer = vault::kubernetesLogin(clt, *method);
  if (answer.error) {
    logLine("unable to log in with auth: " + answer.error->message);
    return std::unexpected(*answer.error);
  }
  if (!answer.response) return fail("no auth info was returned after kube login");
  loggedin = true;
  return {};
}

Result<void> certificateLogin(vault::Client& clt) {
  Result<vault::ClientPtr> certClient = vault::makeCertLoginClient(
      vault::address(clt), vaultPath(settings.quorvel_ca_cert_path),
      vaultPath(settings.quorvel_clt_cert_path), vaultPath(settings.quorvel_clt_key_path));
  // Not the end of the run: a client pair that is missing (a run stopped
  // before issuing it) sends the run to the setup, which issues one.
  if (!certClient) {
    // A plain wrapped error, not an ending, so the caller can go on to the setup.
    return std::unexpected(wrapError("Failed to create certificate authentication client: ", certClient.error()));
  }
  vault::Answer answer = vault::certLogin(**certClient);
  if (answer.error) {
    logLine("failed to login: " + answer.error->message);
    return std::unexpected(*answer.error);
  }
  if (!answer.response || !answer.response->Auth) return fail("no auth info was returned after cert login");
  // The certificate client served this one login; only its token is moved to `clt`.
  vault::setToken(clt, answer.response->Auth->ClientToken);
  loggedin = true;
  return {};
}

}  // namespace

Result<void> login(vault::Client& clt) { return runinkube ? kubernetesLogin(clt) : certificateLogin(clt); }

}  // namespace sealkeep::auth
