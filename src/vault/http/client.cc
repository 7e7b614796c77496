#include "vault/http/client.h"

#include <utility>

namespace sealkeep::vault::http {

Result<Client> Client::open(ClientOptions options) {
  SK_ASSIGN_OR_RETURN(Transport transport, curlTransport(options));
  return Client(std::move(options), std::move(transport));
}

Client::Client(ClientOptions options, Transport transport)
    : options_(std::move(options)), transport_(std::move(transport)) {}

Result<HttpAnswer> Client::send(const Request& request) {
  if (!isPrintable(request.token)) {
    return fail("configured Vault token contains non-printable characters and cannot be used");
  }
  HttpRequest wire{std::string(request.method),
                   requestUrl(options_.base, request.path, request.query),
                   request.body,
                   options_.headers,
                   request.timeLimit.value_or(options_.timeout),
                   request.waitOutRateLimit};
  if (!options_.ns.empty() && !request.rootNamespace) wire.headers.emplace_back("X-Vault-Namespace", options_.ns);
  if (!request.token.empty()) wire.headers.emplace_back("X-Vault-Token", std::string(request.token));
  if (!options_.wrapTtl.empty()) wire.headers.emplace_back("X-Vault-Wrap-TTL", options_.wrapTtl);
  return transport_(wire);
}

}  // namespace sealkeep::vault::http
