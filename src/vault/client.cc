#include "vault/client.h"

#include <utility>

#include "vault/call.h"
#include "vault/decode.h"
#include "vault/http/client_setup.h"

namespace sealkeep::vault {

Result<Client> getVaultClient(std::string_view baseUrl) {
  SK_ASSIGN_OR_RETURN(http::Client client,
                      http::buildClient({.kind = http::ClientKind::run, .address = std::string(baseUrl)}));
  return Client(std::move(client));
}

void setToken(Client& client, std::string_view token) { client.http.setToken(token); }

std::string token(const Client& client) { return client.http.token(); }

std::string address(const Client& client) { return http::addressText(client.http.address()); }

namespace {

bool hasWarningsOrData(const std::optional<VaultResponse>& response) {
  return response &&
         ((response->Warnings && !response->Warnings->empty()) || (response->Data && !response->Data->empty()));
}

// What a read, list or write makes of its answer. A 404 may still carry
// warnings or data, and white space alone is nothing at all; for a read the
// missing path is no error, a write reports it beside what came with it.
enum class NotFound { isNothing, isAnError };

Answer genericAnswer(Result<Exchange> exchange, NotFound notFound) {
  if (!exchange) return {std::nullopt, std::move(exchange).error()};
  std::string& body = exchange->answer.body;
  if (!exchange->failure) return decodeAnswer(std::move(body));
  if (exchange->answer.status != 404) return {std::nullopt, std::move(exchange->failure)};
  if (isBlank(body)) return {};
  Answer decoded = decodeAnswer(std::move(body));
  if (decoded.error) return decoded;
  if (!hasWarningsOrData(decoded.response)) decoded.response.reset();
  if (notFound == NotFound::isAnError) decoded.error = std::move(exchange->failure);
  return decoded;
}

}  // namespace

Answer read(Client& client, std::string_view path) {
  return genericAnswer(call(client, {.method = "GET", .path = path}), NotFound::isNothing);
}

Answer list(Client& client, std::string_view path) {
  return genericAnswer(call(client, {.method = "GET", .path = path, .query = {{"list", "true"}}}), NotFound::isNothing);
}

Answer write(Client& client, std::string_view path, const JsonObject& data) {
  return genericAnswer(call(client, {.method = "PUT", .path = path, .body = toJsonText(Json(data))}),
                       NotFound::isAnError);
}

}  // namespace sealkeep::vault
