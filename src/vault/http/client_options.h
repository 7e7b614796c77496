#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vault/http/environment.h"
#include "vault/http/request.h"
#include "vault/http/tls_refusal.h"

namespace sealkeep::vault::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a client talks to its server; fixed at creation.
struct ClientOptions {
  BaseAddress base;
  TlsSettings tls;
  CertificateNames certificateNames;  // how a refusal of the client certificate names it
  std::string proxy;                  // "" = the standard proxy variables
  std::chrono::milliseconds timeout{10000};
  int maxRetries = 0;
  bool followRedirect = true;
  std::optional<RateLimit> rateLimit;
  std::string ns;
  std::string wrapTtl;  // "" = answers come unwrapped
  Headers headers;      // sent on every request
  std::string token;    // the token the client starts with
};

}  // namespace sealkeep::vault::http
