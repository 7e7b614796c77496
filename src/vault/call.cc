#include "vault/call.h"

#include "vault/http/request.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {

bool isSuccessStatus(long status, std::string_view requestPath) {
  if (status >= 200 && status <= 399) return true;
  return status == 429 && requestPath == "/v1/sys/health";
}

Result<Exchange> call(Client& client, const http::Request& op) {
  SK_ASSIGN_OR_RETURN(http::HttpAnswer answer, client.http.send(op));
  Exchange exchange{std::move(answer), std::nullopt};
  if (!isSuccessStatus(exchange.answer.status, http::requestPath(client.http.address(), op.path))) {
    // Only a 404's body is decoded again (it may carry warnings or data);
    // any other is read once, in place.
    std::string& body = exchange.answer.body;
    const http::HttpAnswer& answer = exchange.answer;
    exchange.failure =
        toError(answer.status == 404 ? makeVaultError(op.method, answer.url, answer.status, body, answer.ns)
                                     : makeVaultErrorInPlace(op.method, answer.url, answer.status, body, answer.ns));
  }
  return exchange;
}

Result<void> callForStatus(Client& client, const http::Request& op) {
  SK_ASSIGN_OR_RETURN(Exchange exchange, call(client, op));
  if (exchange.failure) return std::unexpected(std::move(*exchange.failure));
  return {};
}

}  // namespace sealkeep::vault
