#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/http/client_options.h"
#include "vault/http/request.h"
#include "vault/http/transport.h"

namespace sealkeep::vault::http {

// One request as the server's API names it: a method and a path below "/v1/".
struct Request {
  std::string_view method;
  std::string_view path;
  Query query = {};
  std::optional<std::string> body = std::nullopt;
  // Replaces the client's time limit for this request alone.
  std::optional<std::chrono::milliseconds> timeLimit = std::nullopt;
  // The token the request is sent with; empty sends none.
  std::string_view token = {};
  // Sent without the client's namespace (VAULT_NAMESPACE): the server's
  // own endpoints (health, seal, init, unseal, generate-root, leader) exist
  // in the root namespace alone, and so do the run's own root tokens.
  bool rootNamespace = false;
  // Where a 429 may be an answer of its own (a standby's health) rather
  // than the server's rate limit, which is otherwise waited out: what tells
  // them apart (see HttpRequest).
  RateLimitTest rateLimitTest = nullptr;
};

// One Vault client: its options and the transport that carries its requests
// (over one kept-alive connection, with libcurl). It holds no token: each
// request carries the one it is sent with. Movable, not copyable: the
// transport is the client's own.
class Client {
 public:
  // A client that speaks through libcurl; fails when no handle can be had.
  static Result<Client> open(ClientOptions options);
  // A client whose requests `transport` answers, for tests; `together`,
  // when given, answers requests sent together.
  Client(ClientOptions options, Transport transport, TogetherTransport together = nullptr);

  // Sends `request` with the client's headers (the fixed ones, then the
  // namespace unless the request is for the root namespace, the request's
  // token and the wrap TTL when set); every status is an answer. A token
  // that is not printable sends nothing.
  Result<HttpAnswer> send(const Request& request);

  // Sends `requests` as send() does each, at once, where the transport can
  // (reads over HTTP/2): the results are in the order of the requests.
  // None when it cannot, and nothing was sent: the caller sends each when
  // it needs it.
  std::vector<Result<HttpAnswer>> sendTogether(std::span<const Request> requests);

  // The token the environment gave (VAULT_TOKEN), "" when none.
  const std::string& environmentToken() const { return options_.token; }

  const BaseAddress& address() const { return options_.base; }

  // The namespace requests go to (VAULT_NAMESPACE); "" for the root namespace.
  const std::string& ns() const { return options_.ns; }

 private:
  // The request as it goes on the wire; an error for a token that cannot be sent.
  Result<HttpRequest> wireRequest(const Request& request) const;

  ClientOptions options_;
  Transport transport_;
  TogetherTransport together_;
};

}  // namespace sealkeep::vault::http
