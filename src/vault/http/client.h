#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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
};

// One Vault client: its options, its token and the transport that carries
// its requests (over one kept-alive connection, with libcurl). Movable, not
// copyable: the transport is the client's own.
class Client {
 public:
  // A client that speaks through libcurl; fails when no handle can be had.
  static Result<Client> open(ClientOptions options);
  // A client whose requests `transport` answers, for tests.
  Client(ClientOptions options, Transport transport);

  // Sends `request` with the client's headers (the fixed ones, then the
  // namespace, token and wrap TTL when set); every status is an answer.
  // A token that is not printable sends nothing.
  Result<HttpAnswer> send(const Request& request);

  // Every request sent afterwards carries `token`; empty means no token.
  void setToken(std::string_view token) { token_ = token; }
  const std::string& token() const { return token_; }

  const BaseAddress& address() const { return options_.base; }

 private:
  ClientOptions options_;
  std::string token_;
  Transport transport_;
};

}  // namespace sealkeep::vault::http
