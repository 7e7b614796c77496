/*
 * Logs in to Vault by Kubernetes or certificate auth, and builds the separate client that the
 * certificate login needs. The Kubernetes login writes the role and the service-account token to
 * its login path. It counts an answer as a success only when the answer carries a client token.
 * Building the certificate client first checks its arguments in a fixed order, then loads the key
 * pair (unless one is given) and the CA file. It then builds an HTTP client from a setup marked as
 * a certificate login, sharing the run client's environment when there is one. The certificate
 * login then sends an empty body over that client.
 */
#include "vault/auth_login.h"

#include "base/with_prefix.h"
#include "vault/http/client_setup.h"
#include "vault/http/tls_files.h"

namespace sealkeep::vault {

Answer kubernetesLogin(Client& client, const KubernetesLogin& login) {
  // An empty Token is passed, so the login request carries no token of its own, even when the
  // environment holds one.
  Answer answer = write(client, Token{}, "auth/kubernetes/login", {{"jwt", login.jwt}, {"role", login.role}});
  if (!answer) {
    // An error that ends the run is its own line.
    if (answer.error().endsRun) return answer;
    // Both prefixes are added, outer first, so a refused login reads "unable to log in to auth
    // method: unable to log in with Kubernetes auth: ..." followed by the server's error.
    return std::unexpected(wrapError("unable to log in to auth method: ",
                                     wrapError("unable to log in with Kubernetes auth: ", answer.error())));
  }
  const std::optional<VaultResponse>& response = *answer;
  // A successful status can still bring no record, no auth block, or an empty token. Each of these
  // counts as a failed login, and its message has none of the prefixes above.
  if (!response || !response->Auth || response->Auth->ClientToken.empty()) {
    return fail("response did not return ClientToken, client token not set");
  }
  return answer;
}

namespace {

Result<Client> certLoginClient(std::string_view address, const std::shared_ptr<const http::Environment>& env,
                               std::string_view caFile, std::string_view certFile, std::string_view keyFile,
                               http::SharedPair pair) {
  // The checks run in this order, so the first applicable message wins. With all three files
  // empty, the message is "tls config is required", not "client cert and key are required". The
  // address is checked only once the files are present.
  if (caFile.empty() && certFile.empty() && keyFile.empty()) {
    return fail("tls config is required for cert auth client");
  }
  if (certFile.empty() || keyFile.empty()) {
    return fail("client cert and key are required for cert auth client");
  }
  if (address.empty()) return fail("address is required for cert auth client");

  constexpr std::string_view kTlsPrefix = "failed configuring TLS on client config: ";
  // A pair handed in by the caller is used as it is, and its files are not read again.
  if (!pair) {
    SK_ASSIGN_OR_RETURN(pair, withPrefix(kTlsPrefix, http::loadKeyPair(certFile, keyFile)));
  }
  // The given CA file alone is trusted: an empty path is a file that cannot
  // be opened, never a fall-back to other anchors. The same CA as the run
  // client's is not decoded again.
  SK_ASSIGN_OR_RETURN(http::SharedAnchors anchors,
                      withPrefix(kTlsPrefix, http::loadCaFile(caFile, env ? env->tls.anchors : nullptr)));
  // The setup's kind marks this as the certificate-login client, and buildClient applies that
  // kind's settings.
  http::ClientSetup setup{.kind = http::ClientKind::certLogin,
                          .address = std::string(address),
                          .anchors = std::move(anchors),
                          .clientPair = std::move(pair),
                          .certificateNames = {.certFile = std::string(certFile), .caFile = std::string(caFile)}};
  SK_ASSIGN_OR_RETURN(http::Client client, withPrefix("failed to create client: ", http::buildClient(setup, env)));
  // The Client keeps the same environment pointer, which is null when the address-only overload
  // made it.
  return Client(std::move(client), env);
}

}  // namespace

Result<Client> makeCertLoginClient(const Client& runClient, std::string_view caFile, std::string_view certFile,
                                   std::string_view keyFile, http::SharedPair pair) {
  // The run client's address and environment are reused, so the VAULT_* variables it was built
  // from are not read again.
  return certLoginClient(address(runClient), runClient.environment, caFile, certFile, keyFile, std::move(pair));
}

Result<Client> makeCertLoginClient(std::string_view address, std::string_view caFile, std::string_view certFile,
                                   std::string_view keyFile) {
  // A null environment and a null pair make the client read the environment itself and load the
  // key pair from the files.
  return certLoginClient(address, nullptr, caFile, certFile, keyFile, nullptr);
}

Answer certLogin(Client& certClient) {
  // The body is an empty object and no token is sent. The client certificate presented by the TLS
  // layer is what identifies the caller.
  Answer answer = write(certClient, Token{}, "auth/cert/login", {});
  // An error that ends the run is its own line.
  if (!answer && !answer.error().endsRun) {
    // Only errors that do not end the run get the prefix; the others are returned as they are.
    return std::unexpected(wrapError("unable to log in with cert auth: ", answer.error()));
  }
  return answer;
}

}  // namespace sealkeep::vault
