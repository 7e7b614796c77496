#pragma once

#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/json.h"

namespace sealkeep::secrets {

// Writes `secrets` as they are (one JSON object, numbers as written) at
// settings.base_path followed by `path`.
Result<void> put(vault::Client& lg, std::string_view path, const vault::JsonObject& secrets);

// Writes the secret and logs the outcome with its key names, never its
// values. A failed write is logged and returned.
Result<void> writeSecrets(vault::Client& clg, std::string_view secpath, const vault::JsonObject& secs);

// Reads the secret back and logs its key names, never its values. Nothing
// stored there is no failure; a failed read is logged and returned.
Result<void> listSecrets(vault::Client& clg, std::string_view secpath);

}  // namespace sealkeep::secrets
