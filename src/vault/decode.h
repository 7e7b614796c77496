#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::vault {

// Decoding of answer bodies into records. Members a record does not list
// are ignored, missing or null members leave the zero value, and a member of
// the wrong type or out of its field's range is an error (ErrorKind::parse)
// naming the field. The decoders take the tree, so that its data moves into
// the record rather than being copied.

Result<VaultResponse> decodeResponse(Json body);
Result<HealthStatus> decodeHealth(Json body);
Result<InitResult> decodeInitResult(Json body);
Result<SealStatus> decodeSealStatus(Json body);
Result<GenerateRootStatus> decodeGenerateRootStatus(Json body);

// True when nothing was decoded: texts empty, numbers 0, booleans false,
// and no data, warnings, auth block or wrap information.
bool isEmptyResponse(const VaultResponse& response);

// A generic answer body as reads, lists, writes and logins decode it: an
// empty body gives neither record nor error (white space alone does not
// decode); an empty record falls back to the body as a plain object
// ("errors" alone gives nothing, "errors" beside other members an error of
// their texts, anything else the object as Data). The body is let go as
// soon as it is parsed.
Answer decodeAnswer(std::string body);
// The same for a body already read into `tree`: the members the record
// takes are moved out of it, "errors" stays.
Answer decodeAnswerTree(Json& tree);

}  // namespace sealkeep::vault
