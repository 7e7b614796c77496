#include "vault/login.h"

#include <algorithm>

#include "vault/client_state.h"
#include "vault/srv.h"
#include "vault/tls_files.h"

namespace sealkeep::vault {

Result<KubernetesLogin> prepareKubernetesLogin(std::string_view role) {
  if (role.empty()) return fail("no role name was provided");
  auto jwt = readWholeFile(kServiceAccountTokenPath);
  if (!jwt) {
    return std::unexpected(wrapError(
        "error reading service account token from default location: ",
        wrapError("unable to read file containing service account token: ", jwt.error())));
  }
  return KubernetesLogin{std::string(role), std::move(*jwt)};
}

Answer kubernetesLogin(Client& client, const KubernetesLogin& login) {
  Answer answer = write(client, "auth/kubernetes/login", {{"jwt", login.jwt}, {"role", login.role}});
  if (answer.error) {
    return {std::nullopt, wrapError("unable to log in to auth method: ",
                                    wrapError("unable to log in with Kubernetes auth: ", *answer.error))};
  }
  if (!answer.response || !answer.response->Auth || answer.response->Auth->ClientToken.empty()) {
    if (answer.response) {
      if (!answer.response->Warnings) answer.response->Warnings.emplace();
      answer.response->Warnings->push_back("expected secret to contain ClientToken");
    }
    return {std::move(answer.response),
            makeError("response did not return ClientToken, client token not set")};
  }
  setToken(client, answer.response->Auth->ClientToken);
  return answer;
}

Result<ClientPtr> makeCertLoginClient(std::string_view address, std::string_view caFile,
                                      std::string_view certFile, std::string_view keyFile) {
  if (caFile.empty() && certFile.empty() && keyFile.empty()) {
    return fail("tls config is required for cert auth client");
  }
  if (certFile.empty() || keyFile.empty()) {
    return fail("client cert and key are required for cert auth client");
  }
  if (address.empty()) return fail("address is required for cert auth client");

  const std::string tlsPrefix = "failed configuring TLS on client config: ";
  auto pair = loadKeyPair(certFile, keyFile);
  if (!pair) return std::unexpected(wrapError(tlsPrefix, pair.error()));
  // The given CA file alone is trusted: an empty path is a file that cannot
  // be opened, never a fall-back to other anchors.
  auto anchors = loadCaFile(caFile);
  if (!anchors) return std::unexpected(wrapError(tlsPrefix, anchors.error()));

  const std::string createPrefix = "failed to create client: ";
  auto env = readEnvironment();
  if (!env) {
    return std::unexpected(wrapError(
        createPrefix, wrapError("error encountered setting up default configuration: ", env.error())));
  }
  auto base = parseAddress(env->agentAddress.empty() ? address : env->agentAddress);
  if (!base) return std::unexpected(wrapError(createPrefix, base.error()));
  // A port in the address wins over any SRV record; a failed lookup changes nothing.
  if (env->srvLookup && base->port.empty()) {
    if (auto target = lookupHttpSrv(base->host)) {
      base->host = target->host;
      base->port = std::to_string(target->port);
    }
  }

  ClientOptions options;
  options.base = std::move(*base);
  options.tls = env->tls;
  // The environment's anchors play no part.
  options.tls.caPem = std::move(*anchors);
  options.tls.clientCertPem = std::move(pair->certPem);
  options.tls.clientKeyPem = std::move(pair->keyPem);
  options.proxy = env->proxy;
  options.ns = env->ns;
  options.timeout = std::chrono::seconds(60);
  if (env->clientTimeout) {
    // Zero means no limit; a year is as good as none and keeps the deadline
    // arithmetic far from overflowing.
    const std::chrono::milliseconds noLimit = std::chrono::hours(24 * 365);
    options.timeout = env->clientTimeout->count() > 0 ? std::min(*env->clientTimeout, noLimit) : noLimit;
  }
  options.maxRetries = env->maxRetries.value_or(2);
  options.followRedirect = !env->disableRedirects;
  options.rateLimit = env->rateLimit;
  options.headers = {{"X-Vault-Request", "true"}};
  if (!env->headers.empty()) {
    auto extra = parseHeaders(env->headers);
    if (!extra) return std::unexpected(wrapError(createPrefix, extra.error()));
    options.headers.insert(options.headers.end(), extra->begin(), extra->end());
  }
  auto client = makeClient(std::move(options), env->token);
  if (!client) return std::unexpected(wrapError(createPrefix, client.error()));
  return client;
}

Answer certLogin(Client& certClient) {
  Answer answer = write(certClient, "auth/cert/login", {});
  if (answer.error) {
    answer.error = wrapError("unable to log in with cert auth: ", *answer.error);
  }
  return answer;
}

}  // namespace sealkeep::vault
