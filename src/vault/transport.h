#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vault/client_state.h"

namespace sealkeep::vault {

struct HttpRequest {
  std::string method;  // "GET", "PUT", "DELETE"
  std::string url;
  std::optional<std::string> body;
  // Headers besides the client's fixed ones, as name and value.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string ns;   // "X-Vault-Namespace" of the answer
  std::string url;  // the URL that gave this answer
};

// Sends `request` within the client's time limit, with its retries and at
// most one redirect. The error is a transport failure (an unusable header
// among them, refused before anything is sent), "context deadline exceeded"
// or "redirect would cause protocol downgrade"; every status is an answer.
Result<HttpAnswer> send(Client& client, const HttpRequest& request);

}  // namespace sealkeep::vault
