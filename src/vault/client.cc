#include "vault/client.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

#include "vault/call.h"
#include "vault/client_state.h"
#include "vault/decode.h"
#include "vault/srv.h"
#include "base/with_prefix.h"

namespace sealkeep::vault {
namespace {

// Zero means no limit; a year is as good as none and keeps the deadline
// arithmetic far from overflowing.
std::chrono::milliseconds certLoginTimeout(const std::optional<std::chrono::milliseconds>& configured) {
  const std::chrono::milliseconds noLimit = std::chrono::hours(24 * 365);
  if (!configured) return std::chrono::seconds(60);
  return configured->count() > 0 ? std::min(*configured, noLimit) : noLimit;
}

// The address the client of `setup` talks to.
Result<BaseAddress> clientAddress(const ClientSetup& setup, const Environment& env) {
  if (setup.kind == ClientKind::run) return parseAddress(setup.address);
  SK_ASSIGN_OR_RETURN(BaseAddress base,
                      parseAddress(env.agentAddress.empty() ? setup.address : env.agentAddress));
  // A port in the address wins over any SRV record; a failed lookup changes nothing.
  if (env.srvLookup && base.port.empty()) {
    if (auto target = lookupHttpSrv(base.host)) {
      base.host = target->host;
      base.port = std::to_string(target->port);
    }
  }
  return base;
}

}  // namespace

Result<ClientOptions> clientOptions(const ClientSetup& setup, const Environment& env) {
  ClientOptions options;
  SK_ASSIGN_OR_RETURN(options.base, clientAddress(setup, env));
  // Without TLS the token and every answer cross the network in the clear:
  // only this machine may be spoken to that way.
  if (options.base.scheme == "http" && options.base.socket.empty() && !isLoopbackHost(options.base.host)) {
    return fail("refusing plain http:// to " + options.base.host +
                ": only a loopback host (127.0.0.0/8, ::1, localhost) may be reached without TLS");
  }
  options.tls = env.tls;
  if (setup.caPem) options.tls.caPem = setup.caPem;
  if (!setup.clientCertPem.empty()) {
    options.tls.clientCertPem = setup.clientCertPem;
    options.tls.clientKeyPem = setup.clientKeyPem;
  }
  options.proxy = env.proxy;
  options.ns = env.ns;
  options.token = env.token;
  if (setup.kind == ClientKind::certLogin) {
    options.timeout = certLoginTimeout(env.clientTimeout);
    options.maxRetries = env.maxRetries.value_or(2);
    options.followRedirect = !env.disableRedirects;
    options.rateLimit = env.rateLimit;
  }
  options.headers = {{"X-Vault-Request", "true"}};
  if (!env.headers.empty()) {
    SK_ASSIGN_OR_RETURN(Headers extra, parseHeaders(env.headers));
    options.headers.insert(options.headers.end(), extra.begin(), extra.end());
  }
  return options;
}

void ClientDeleter::operator()(Client* client) const {
  if (client->curl) curl_easy_cleanup(client->curl);
  delete client;
}

Result<ClientPtr> buildClient(const ClientSetup& setup) {
  SK_ASSIGN_OR_RETURN(Environment env,
                      withPrefix("error encountered setting up default configuration: ", readEnvironment()));
  SK_ASSIGN_OR_RETURN(ClientOptions options, clientOptions(setup, env));
  ClientPtr client(new Client{});
  client->token = options.token;
  client->options = std::move(options);
  client->curl = curl_easy_init();
  if (!client->curl) return fail("failed to initialise the HTTP client");
  if (client->options.rateLimit) client->rateTokens = std::max(client->options.rateLimit->burst, 1);
  client->rateUpdated = Clock::now();
  return client;
}

Result<ClientPtr> getVaultClient(std::string_view baseUrl) {
  Result<ClientPtr> client = buildClient({.kind = ClientKind::run, .address = std::string(baseUrl)});
  // Said once, where the run starts: the certificate-login client, built
  // later from the same environment, trusts any server as well.
  if (client && (*client)->options.tls.skipVerify) {
    logLine("VAULT_SKIP_VERIFY is true: the server's certificate is not verified, neither by the run's client "
            "nor by the certificate-login client");
  }
  return client;
}

void setToken(Client& client, std::string_view token) { client.token = token; }

std::string token(const Client& client) { return client.token; }

void keepUnrevoked(Client& client, std::string_view token) { client.unrevoked.emplace_back(token); }

std::vector<std::string> takeUnrevoked(Client& client) { return std::exchange(client.unrevoked, {}); }

std::string address(const Client& client) { return addressText(client.options.base); }

namespace {

bool hasWarningsOrData(const std::optional<VaultResponse>& response) {
  return response && ((response->Warnings && !response->Warnings->empty()) ||
                      (response->Data && !response->Data->empty()));
}

// What a read, list or write makes of its answer. A 404 may still carry
// warnings or data, and white space alone is nothing at all; for a read the
// missing path is no error, a write reports it beside what came with it.
enum class NotFound { isNothing, isAnError };

Answer genericAnswer(Result<Exchange> exchange, NotFound notFound) {
  if (!exchange) return {std::nullopt, std::move(exchange).error()};
  std::string& body = exchange->answer.body;
  if (!exchange->failure) return decodeSecret(std::move(body));
  if (exchange->answer.status != 404) return {std::nullopt, std::move(exchange->failure)};
  if (isBlank(body)) return {};
  Answer decoded = decodeSecret(std::move(body));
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
  return genericAnswer(call(client, {.method = "GET", .path = path, .query = {{"list", "true"}}}),
                       NotFound::isNothing);
}

Answer write(Client& client, std::string_view path, const JsonObject& data) {
  return genericAnswer(call(client, {.method = "PUT", .path = path, .body = toJsonText(Json(data))}),
                       NotFound::isAnError);
}

}  // namespace sealkeep::vault
