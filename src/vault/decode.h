#pragma once

#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/json.h"
#include "vault/records.h"

namespace sealkeep::vault {

// Decoding of answer bodies into records. Members a record does not list
// are ignored, missing or null members leave the zero value, and a member of
// the wrong type or out of its field's range is an error naming the field.

Result<VaultResponse> decodeResponse(const Json& body);
Result<HealthStatus> decodeHealth(const Json& body);
Result<InitResult> decodeInitResult(const Json& body);
Result<SealStatus> decodeSealStatus(const Json& body);
Result<GenerateRootStatus> decodeGenerateRootStatus(const Json& body);

// True when nothing was decoded: texts empty, numbers 0, booleans false,
// and no data, warnings, auth block or wrap information.
bool isEmptyResponse(const VaultResponse& response);

// A generic answer body as reads, lists, writes and logins decode it: an
// empty (or all white space) body gives neither record nor error; an empty
// record falls back to the body as a plain object ("errors" alone gives
// nothing, "errors" beside other members an error, anything else the
// object as Data).
Answer decodeSecret(std::string_view body);

}  // namespace sealkeep::vault
