#include "vault/client.h"

#include "vault/call.h"
#include "vault/decode.h"

namespace sealkeep::vault {

void ClientDeleter::operator()(Client* client) const {
  if (client->curl) curl_easy_cleanup(client->curl);
  delete client;
}

Result<ClientPtr> makeClient(ClientOptions options, std::string token) {
  ClientPtr client(new Client{std::move(options), std::move(token), nullptr, 0, Clock::now()});
  client->curl = curl_easy_init();
  if (!client->curl) return fail("failed to initialise the HTTP client");
  if (client->options.rateLimit) client->rateTokens = std::max(client->options.rateLimit->burst, 1);
  return client;
}

Result<ClientPtr> getVaultClient(std::string_view baseUrl) {
  auto env = readEnvironment();
  if (!env) return std::unexpected(wrapError("error encountered setting up default configuration: ", env.error()));
  auto base = parseAddress(baseUrl);
  if (!base) return std::unexpected(base.error());
  ClientOptions options;
  options.base = std::move(*base);
  options.tls = env->tls;
  options.proxy = env->proxy;
  options.ns = env->ns;
  options.headers = {{"X-Vault-Request", "true"}};
  if (!env->headers.empty()) {
    auto extra = parseHeaders(env->headers);
    if (!extra) return std::unexpected(extra.error());
    options.headers.insert(options.headers.end(), extra->begin(), extra->end());
  }
  return makeClient(std::move(options), env->token);
}

void setToken(Client& client, std::string_view token) { client.token = token; }

std::string token(const Client& client) { return client.token; }

std::string address(const Client& client) { return addressText(client.options.base); }

bool isSuccessStatus(long status, std::string_view requestPath) {
  if (status >= 200 && status <= 399) return true;
  return status == 429 && requestPath == "/v1/sys/health";
}

Result<Exchange> call(Client& client, std::string_view method, std::string_view path,
                      const Query& query, const std::optional<std::string>& body) {
  if (!isPrintable(client.token)) {
    return fail("configured Vault token contains non-printable characters and cannot be used");
  }
  HttpRequest request{std::string(method), requestUrl(client.options.base, path, query), body, {}};
  if (!client.options.ns.empty()) request.headers.emplace_back("X-Vault-Namespace", client.options.ns);
  if (!client.token.empty()) request.headers.emplace_back("X-Vault-Token", client.token);
  if (std::string ttl = environmentValue("VAULT_WRAP_TTL"); !ttl.empty()) {
    request.headers.emplace_back("X-Vault-Wrap-TTL", ttl);
  }
  auto answer = send(client, request);
  if (!answer) return std::unexpected(answer.error());
  Exchange exchange{std::move(*answer), std::nullopt};
  if (!isSuccessStatus(exchange.answer.status, requestPath(client.options.base, path))) {
    exchange.failure = makeVaultError(method, exchange.answer.url, exchange.answer.status,
                                      exchange.answer.body, exchange.answer.ns);
  }
  return exchange;
}

namespace {

bool hasWarningsOrData(const std::optional<VaultResponse>& response) {
  return response && ((response->Warnings && !response->Warnings->empty()) ||
                       (response->Data && !response->Data->empty()));
}

Answer readAt(Client& client, std::string_view path, const Query& query) {
  auto exchange = call(client, "GET", path, query);
  if (!exchange) return {std::nullopt, exchange.error()};
  if (!exchange->failure) return decodeSecret(exchange->answer.body);
  if (exchange->answer.status != 404) return {std::nullopt, toError(*exchange->failure)};
  // A missing path is no error for a read; a 404 may still carry warnings or data.
  Answer decoded = decodeSecret(exchange->answer.body);
  if (decoded.error) return decoded;
  if (hasWarningsOrData(decoded.response)) return decoded;
  return {};
}

}  // namespace

Answer read(Client& client, std::string_view path) { return readAt(client, path, {}); }

Answer list(Client& client, std::string_view path) { return readAt(client, path, {{"list", "true"}}); }

Answer write(Client& client, std::string_view path, const JsonObject& data) {
  auto exchange = call(client, "PUT", path, {}, toJsonText(Json(data)));
  if (!exchange) return {std::nullopt, exchange.error()};
  if (!exchange->failure) return decodeSecret(exchange->answer.body);
  Error failure = toError(*exchange->failure);
  if (exchange->answer.status != 404) return {std::nullopt, failure};
  const std::string& body = exchange->answer.body;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  Answer decoded = decodeSecret(body);
  if (decoded.error) return decoded;
  if (hasWarningsOrData(decoded.response)) return {std::move(decoded.response), failure};
  return {std::nullopt, failure};
}

}  // namespace sealkeep::vault
