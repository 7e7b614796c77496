#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/http/client.h"

namespace sealkeep::vault {

// One server operation's answer, already classified.
struct Exchange {
  http::HttpAnswer answer;
  std::optional<Error> failure;  // the VaultError's, when the status counts as a failure
};

// Sends the operation and classifies the answer. The error is what kept an
// answer from arriving.
Result<Exchange> call(Client& client, const http::Request& op);

// The same, for an operation whose answer tells by its status alone.
Result<void> callForStatus(Client& client, const http::Request& op);

// 200 to 399, and 429 for "/v1/sys/health" alone.
bool isSuccessStatus(long status, std::string_view requestPath);

}  // namespace sealkeep::vault
