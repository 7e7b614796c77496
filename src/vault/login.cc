/*
 * Prepares and performs logins to the server's Kubernetes and certificate auth methods.
 * prepareKubernetesLogin pairs a role with the service account token read from a file.
 * kubernetesLogin writes both to the login path and, when a client token comes back, sets it on
 * the client. makeCertLoginClient checks its paths and address, loads the key pair and CA file,
 * and builds a client that presents that certificate. certLogin then makes the empty login write
 * through that client.
 */
#include "vault/login.h"

#include "vault/client_state.h"
#include "vault/tls_files.h"
#include "base/with_prefix.h"

namespace sealkeep::vault {

Result<KubernetesLogin> prepareKubernetesLogin(std::string_view role) {
  // An empty role fails before the token file is touched.
  if (role.empty()) return fail("no role name was provided");
  // The read is capped at kMaxTokenFileBytes, and both prefixes wrap any error it returns.
  SK_ASSIGN_OR_RETURN(std::string jwt,
                      withPrefix("error reading service account token from default location: ",
                                 withPrefix("unable to read file containing service account token: ",
                                            readRegularFile(kServiceAccountTokenPath, kMaxTokenFileBytes))));
  return KubernetesLogin{std::string(role), std::move(jwt)};
}

Answer kubernetesLogin(Client& client, const KubernetesLogin& login) {
  // The body holds only the token and the role.
  Answer answer = write(client, "auth/kubernetes/login", {{"jwt", login.jwt}, {"role", login.role}});
  if (answer.error) {
    return {std::nullopt, wrapError("unable to log in to auth method: ",
                                    wrapError("unable to log in with Kubernetes auth: ", *answer.error))};
  }
  // A missing response, missing auth data or empty token all fail. When a response exists, it is
  // returned with a warning appended, and the warning list is created first if there was none.
  if (!answer.response || !answer.response->Auth || answer.response->Auth->ClientToken.empty()) {
    if (answer.response) {
      if (!answer.response->Warnings) answer.response->Warnings.emplace();
      answer.response->Warnings->push_back("expected secret to contain ClientToken");
    }
    return {std::move(answer.response),
            makeError("response did not return ClientToken, client token not set")};
  }
  // Reached only with a non-empty token, so the client never gets an empty one.
  setToken(client, answer.response->Auth->ClientToken);
  return answer;
}

Result<ClientPtr> makeCertLoginClient(std::string_view address, std::string_view caFile,
                                      std::string_view certFile, std::string_view keyFile) {
  // Checked in this order: all three paths empty; then cert or key missing, so a CA file alone
  // gets the second message; then the address.
  if (caFile.empty() && certFile.empty() && keyFile.empty()) {
    return fail("tls config is required for cert auth client");
  }
  if (certFile.empty() || keyFile.empty()) {
    return fail("client cert and key are required for cert auth client");
  }
  if (address.empty()) return fail("address is required for cert auth client");

  constexpr std::string_view kTlsPrefix = "failed configuring TLS on client config: ";
  SK_ASSIGN_OR_RETURN(KeyPair pair, withPrefix(kTlsPrefix, loadKeyPair(certFile, keyFile)));
  // The given CA file alone is trusted: an empty path is a file that cannot
  // be opened, never a fall-back to other anchors.
  SK_ASSIGN_OR_RETURN(std::string anchors, withPrefix(kTlsPrefix, loadCaFile(caFile)));
  // Reached only after the key pair and CA file have loaded; a failure in either stops earlier
  // with the TLS prefix.
  return withPrefix("failed to create client: ", buildClient({.kind = ClientKind::certLogin,
                                                              .address = std::string(address),
                                                              .caPem = std::move(anchors),
                                                              .clientCertPem = std::move(pair.certPem),
                                                              .clientKeyPem = std::move(pair.keyPem)}));
}

Answer certLogin(Client& certClient) {
  // The certificate identifies the caller, so the body is empty. An error is wrapped in place, and
  // any response is kept.
  Answer answer = write(certClient, "auth/cert/login", {});
  if (answer.error) {
    answer.error = wrapError("unable to log in with cert auth: ", *answer.error);
  }
  return answer;
}

}  // namespace sealkeep::vault
