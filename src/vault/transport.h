#pragma once

#include <chrono>
#include <cstddef>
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
  // Replaces the client's time limit for this request alone.
  std::optional<std::chrono::milliseconds> timeLimit;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string ns;   // "X-Vault-Namespace" of the answer
  std::string url;  // the URL that gave this answer
};

// No answer body is read beyond this size, whatever the server sends: the
// transfer is cut off and the request fails.
inline constexpr size_t kMaxAnswerBody = size_t{32} << 20;

// Sends `request` within its time limit, with the client's retries and at
// most one redirect; every status is an answer. The errors: a header that
// cannot be sent, refused before anything leaves; a transport failure,
// "context deadline exceeded" or an answer body over kMaxAnswerBody, all
// ErrorKind::transport and naming the method and URL but the deadline;
// "redirect would cause protocol downgrade".
Result<HttpAnswer> send(Client& client, const HttpRequest& request);

}  // namespace sealkeep::vault
