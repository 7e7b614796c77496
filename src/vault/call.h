#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/request.h"
#include "vault/transport.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {

// One server operation's answer, already classified.
struct Exchange {
  HttpAnswer answer;
  std::optional<VaultError> failure;  // set when the status counts as a failure
};

// Builds the request for `path` (headers, token, query, body), sends it and
// classifies the answer. The error is what kept an answer from arriving.
Result<Exchange> call(Client& client, std::string_view method, std::string_view path,
                      const Query& query = {}, const std::optional<std::string>& body = std::nullopt);

// 200 to 399, and 429 for "/v1/sys/health" alone.
bool isSuccessStatus(long status, std::string_view requestPath);

}  // namespace sealkeep::vault
