#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sealkeep {

// The secret operation asked for with `-c`. An empty `secpath` means none;
// a non-empty `secs` asks for a write, an empty one for a read.
struct SecretRequest {
  std::string secpath;  // below the base path of the application's secrets
  JsonObject secs;
};

// Parses the text of `-c`. The request must be a JSON object whose "path"
// is a string naming a place strictly below `basePath` (or empty);
// the numbers in "data" keep the text the caller wrote, so a secret is
// stored exactly as given. On failure logs
// "Error parsing json string: <message>" and returns the error.
Result<SecretRequest> getSecretData(std::string_view secptr, std::string_view basePath);

}  // namespace sealkeep
