#include "vault/call.h"

#include <utility>

#include "vault/http/request.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {

bool isSuccessStatus(long status, std::string_view requestPath) {
  if (status >= 200 && status <= 399) return true;
  return status == 429 && requestPath == "/v1/sys/health";
}

Result<http::HttpAnswer> send(Client& client, const http::Request& op) { return client.http.send(op); }

bool isFailure(const Client& client, const http::Request& op, const http::HttpAnswer& answer) {
  return !isSuccessStatus(answer.status, http::requestPath(client.http.address(), op.path));
}

Error failureOf(const http::Request& op, http::HttpAnswer& answer) {
  return toError(makeVaultError(op.method, answer.url, answer.status, std::move(answer.body), answer.ns));
}

Result<http::HttpAnswer> call(Client& client, const http::Request& op) {
  SK_ASSIGN_OR_RETURN(http::HttpAnswer answer, send(client, op));
  if (isFailure(client, op, answer)) return std::unexpected(failureOf(op, answer));
  return answer;
}

Result<void> callForStatus(Client& client, const http::Request& op) {
  Result<http::HttpAnswer> answer = call(client, op);
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

}  // namespace sealkeep::vault
