#include "vault/call.h"

#include "base/env.h"
#include "vault/client_state.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {

bool isSuccessStatus(long status, std::string_view requestPath) {
  if (status >= 200 && status <= 399) return true;
  return status == 429 && requestPath == "/v1/sys/health";
}

Result<Exchange> call(Client& client, const Call& op) {
  if (!isPrintable(client.token)) {
    return fail("configured Vault token contains non-printable characters and cannot be used");
  }
  HttpRequest request{std::string(op.method), requestUrl(client.options.base, op.path, op.query),
                      op.body, {}, op.timeLimit};
  if (!client.options.ns.empty()) request.headers.emplace_back("X-Vault-Namespace", client.options.ns);
  if (!client.token.empty()) request.headers.emplace_back("X-Vault-Token", client.token);
  if (std::string ttl = environmentValue("VAULT_WRAP_TTL"); !ttl.empty()) {
    request.headers.emplace_back("X-Vault-Wrap-TTL", ttl);
  }
  SK_ASSIGN_OR_RETURN(HttpAnswer answer, send(client, request));
  Exchange exchange{std::move(answer), std::nullopt};
  if (!isSuccessStatus(exchange.answer.status, requestPath(client.options.base, op.path))) {
    // Only a 404's body is decoded again (it may carry warnings or data);
    // any other is read once, in place.
    std::string& body = exchange.answer.body;
    const HttpAnswer& answer = exchange.answer;
    exchange.failure = toError(answer.status == 404
                                   ? makeVaultError(op.method, answer.url, answer.status, body, answer.ns)
                                   : makeVaultErrorInPlace(op.method, answer.url, answer.status, body, answer.ns));
  }
  return exchange;
}

Result<void> callForStatus(Client& client, const Call& op) {
  SK_ASSIGN_OR_RETURN(Exchange exchange, call(client, op));
  if (exchange.failure) return std::unexpected(std::move(*exchange.failure));
  return {};
}

}  // namespace sealkeep::vault
