/*
 * Turns a Request into the HttpRequest that goes on the wire and passes it to a transport, either
 * singly through send or as a batch through sendTogether. Both paths go through wireRequest, so
 * the token check and the header order are the same either way. open builds the libcurl
 * transports, while the constructor accepts any pair.
 */
#include "vault/http/client.h"

#include <utility>

namespace sealkeep::vault::http {

Result<Client> Client::open(ClientOptions options) {
  SK_ASSIGN_OR_RETURN(CurlTransports transports, curlTransports(options));
  return Client(std::move(options), std::move(transports.one), std::move(transports.together));
}

Client::Client(ClientOptions options, Transport transport, TogetherTransport together)
    : options_(std::move(options)), transport_(std::move(transport)), together_(std::move(together)) {}

// The headers start as a copy of options_.headers, and this request's own headers are appended
// after them in the order namespace, token, wrap TTL. A per-request time limit replaces
// options_.timeout.
Result<HttpRequest> Client::wireRequest(const Request& request) const {
  if (!isPrintable(request.token)) {
    return fail("configured Vault token contains non-printable characters and cannot be used");
  }
  HttpRequest wire{std::string(request.method),
                   requestUrl(options_.base, request.path, request.query),
                   request.body,
                   options_.headers,
                   request.timeLimit.value_or(options_.timeout),
                   request.rateLimitTest};
  if (!options_.ns.empty() && !request.rootNamespace) wire.headers.emplace_back("X-Vault-Namespace", options_.ns);
  if (!request.token.empty()) wire.headers.emplace_back("X-Vault-Token", std::string(request.token));
  if (!options_.wrapTtl.empty()) wire.headers.emplace_back("X-Vault-Wrap-TTL", options_.wrapTtl);
  return wire;
}

Result<HttpAnswer> Client::send(const Request& request) {
  SK_ASSIGN_OR_RETURN(HttpRequest wire, wireRequest(request));
  return transport_(wire);
}

std::vector<Result<HttpAnswer>> Client::sendTogether(std::span<const Request> requests) {
  std::vector<HttpRequest> wires;
  // Every request is turned into a wire request before any is sent, so one bad token means nothing
  // is sent at all.
  for (const Request& request : requests) {
    Result<HttpRequest> wire = wireRequest(request);
    // A request that cannot be sent leaves the others to go one by one.
    if (!wire || !together_) return {};
    wires.push_back(std::move(*wire));
  }
  return together_(wires);
}

}  // namespace sealkeep::vault::http
