// The decoders of every server answer and their "%+v" printing, on any
// body. A decoding error names the field, never a value: the one exception
// is the server's own "errors" list, which decodeAnswer reports as it is.
// JSON texts written by the tool read back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.h"
#include "vault/decode.h"
#include "vault/print.h"
#include "vault/records.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

namespace {

template <typename T>
void checkDecodeError(const Result<T>& result, const char* record) {
  if (!result && holdsMarker(result.error().message)) failCheck(record, result.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = withMarkers({reinterpret_cast<const char*>(data), size});

  vault::Answer answer = vault::decodeAnswer(body);
  if (answer) (void)vault::printResponse(*answer);

  Result<Json> json = parseJson(body);
  if (!json) {
    if (holdsMarker(json.error().message)) failCheck("body text in the parse error", json.error().message);
    const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank && answer) failCheck("a body that does not parse gave no error", body);
    return 0;
  }
  if (!answer && holdsMarker(answer.error().message)) {
    const Json* errors = json->find("errors");
    if (!errors || !holdsMarker(toJsonText(*errors))) {
      failCheck("body text in the answer's error", answer.error().message);
    }
  }

  std::string written = toJsonText(*json);
  Result<Json> again = parseJson(written);
  if (!again) failCheck("written JSON does not parse", written);
  if (!(*again == *json)) failCheck("written JSON reads back different", written);
  (void)vault::printValue(*json);

  Result<vault::VaultResponse> response = vault::decodeResponse(*json);
  checkDecodeError(response, "VaultResponse");
  if (response) (void)vault::printResponse(*response);
  Result<vault::HealthStatus> health = vault::decodeHealth(*json);
  checkDecodeError(health, "HealthStatus");
  if (health) (void)vault::printHealth(*health);
  checkDecodeError(vault::decodeInitResult(*json), "InitResult");
  checkDecodeError(vault::decodeSealStatus(*json), "SealStatus");
  checkDecodeError(vault::decodeGenerateRootStatus(*json), "GenerateRootStatus");
  return 0;
}
