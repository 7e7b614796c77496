#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/request.h"
#include "vault/transport.h"

namespace sealkeep::vault {

// One server operation as the client sends it.
struct Call {
  std::string_view method;
  std::string_view path;
  Query query = {};
  std::optional<std::string> body = std::nullopt;
  // Replaces the client's time limit for this operation alone.
  std::optional<std::chrono::milliseconds> timeLimit = std::nullopt;
};

// One server operation's answer, already classified.
struct Exchange {
  HttpAnswer answer;
  std::optional<Error> failure;  // the VaultError's, when the status counts as a failure
};

// Builds the request (headers, token, query, body), sends it and classifies
// the answer. The error is what kept an answer from arriving.
Result<Exchange> call(Client& client, const Call& op);

// The same, for an operation whose answer tells by its status alone.
Result<void> callForStatus(Client& client, const Call& op);

// 200 to 399, and 429 for "/v1/sys/health" alone.
bool isSuccessStatus(long status, std::string_view requestPath);

}  // namespace sealkeep::vault
