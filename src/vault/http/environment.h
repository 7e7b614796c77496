#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "vault/http/tls_files.h"

namespace sealkeep::vault::http {

// The TLS side of a client. The anchors and the pair are decoded once and
// shared by every client and TLS context that uses them.
struct TlsSettings {
  SharedAnchors anchors;   // when set, these anchors alone are trusted
  SharedPair clientPair;   // the client certificate presented; none when null
  std::string serverName;  // name for SNI and verification; "" = the URL host
  bool skipVerify = false;
};

struct RateLimit {
  double rate = 0;  // requests per second
  int burst = 0;
};

// The VAULT_* variables, read and checked at client creation. The empty
// text counts as unset.
struct Environment {
  std::string token;
  std::string ns;
  std::string wrapTtl;  // VAULT_WRAP_TTL, sent as it is
  std::string agentAddress;
  std::string headers;  // VAULT_HEADERS, checked by parseHeaders
  std::string proxy;    // VAULT_PROXY_ADDR, else VAULT_HTTP_PROXY
  TlsSettings tls;
  std::optional<std::chrono::milliseconds> clientTimeout;
  std::optional<int> maxRetries;
  std::optional<RateLimit> rateLimit;
  bool srvLookup = false;
  bool disableRedirects = false;
};

// The cause alone; callers add the "error encountered setting up default
// configuration: " prefix.
Result<Environment> readEnvironment();

// The standard proxy variables as they apply to a request of `scheme`:
// HTTPS_PROXY (or https_proxy) for "https", HTTP_PROXY (or http_proxy) for
// "http"; NO_PROXY (or no_proxy) lists the hosts that go direct.
std::string standardProxy(std::string_view scheme);
std::string standardNoProxy();

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> parseBool(std::string_view text);
// Whole seconds ("30"), days ("2d") or a duration such as "1m30s" or "250ms".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
// "rate" or "rate:burst"; the burst defaults to the rate.
Result<RateLimit> parseRateLimit(std::string_view text);
// A JSON object of texts; a name beginning "X-Vault-" (any case) is refused.
Result<std::vector<std::pair<std::string, std::string>>> parseHeaders(std::string_view json);

}  // namespace sealkeep::vault::http
