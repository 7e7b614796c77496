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
using Headers = std::vector<std::pair<std::string, std::string>>;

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
  Headers headers;    // sent on every request
  std::string token;  // the token the client starts with
};

// The two clients of a run. The certificate-login client differs from the
// run's client in its address (VAULT_AGENT_ADDR, SRV lookup), time limit,
// retries, redirects, rate limit and trust anchors; everything else comes
// from the environment alike.
enum class ClientKind { run, certLogin };

// What the caller fixes; the environment gives the rest.
struct ClientSetup {
  ClientKind kind = ClientKind::run;
  std::string address;
  // The certificate login's own anchors and client certificate, which
  // replace whatever the environment names.
  std::optional<std::string> caPem = std::nullopt;
  std::string clientCertPem = {};
  std::string clientKeyPem = {};
};

// The options of the client `setup` describes, filled from `env`. The
// error is the address's (unparsable, or plain http:// to a host that is
// not this machine) or that of VAULT_HEADERS, in that order.
Result<ClientOptions> clientOptions(const ClientSetup& setup, const Environment& env);

// Reads the environment and makes the client `setup` describes; an
// environment fault comes first, as "error encountered setting up default
// configuration: " and its cause.
Result<ClientPtr> buildClient(const ClientSetup& setup);

struct Client {
  ClientOptions options;
  std::string token;
  // One handle for the client's life: it keeps the connection alive.
  CURL* curl = nullptr;
  // Rate limiting state: tokens left and when they were last topped up.
  double rateTokens = 0;
  Clock::time_point rateUpdated{};
};

}  // namespace sealkeep::vault
