#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vault/client.h"
#include "vault/environment.h"
#include "vault/request.h"

namespace sealkeep::vault {

using Clock = std::chrono::steady_clock;

// How a client talks to its server; fixed at creation.
struct ClientOptions {
  BaseAddress base;
  TlsSettings tls;
  std::string proxy;  // "" = the standard proxy variables
  std::chrono::milliseconds timeout{10000};
  int maxRetries = 0;
  bool followRedirect = true;
  std::optional<RateLimit> rateLimit;
  std::string ns;
  std::vector<std::pair<std::string, std::string>> headers;  // sent on every request
};

struct Client {
  ClientOptions options;
  std::string token;
  // One handle for the client's life: it keeps the connection alive.
  CURL* curl = nullptr;
  // Rate limiting state: tokens left and when they were last topped up.
  double rateTokens = 0;
  Clock::time_point rateUpdated{};
};

// A client with `options`, owning a fresh curl handle.
Result<ClientPtr> makeClient(ClientOptions options, std::string token);

}  // namespace sealkeep::vault
