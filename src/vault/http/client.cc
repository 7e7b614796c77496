#include "vault/http/client.h"

#include <utility>

namespace sealkeep::vault::http {

Result<Client> Client::open(ClientOptions options) {
  SK_ASSIGN_OR_RETURN(Transport transport, curlTransport(options));
  return Client(std::move(options), std::move(transport));
}

Client::Client(ClientOptions options, Transport transport)
    : options_(std::move(options)), token_(options_.token), transport_(std::move(transport)) {}

Result<HttpAnswer> Client::send(const Request& request) {
  if (!isPrintable(token_)) {
    return fail("configured Vault token contains non-printable characters and cannot be used");
  }
  HttpRequest wire{std::string(request.method), requestUrl(options_.base, request.path, request.query), request.body,
                   options_.headers, request.timeLimit.value_or(options_.timeout)};
  if (!options_.ns.empty()) wire.headers.emplace_back("X-Vault-Namespace", options_.ns);
  if (!token_.empty()) wire.headers.emplace_back("X-Vault-Token", token_);
  if (!options_.wrapTtl.empty()) wire.headers.emplace_back("X-Vault-Wrap-TTL", options_.wrapTtl);
  return transport_(wire);
}

}  // namespace sealkeep::vault::http
