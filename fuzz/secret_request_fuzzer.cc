// getSecretData, the parser of the -c request. Its error and log line may
// quote the request's "path" (no secret) and nothing else of the request:
// data keys and values are the secrets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "common.h"
#include "hashi_setup/secret_request.h"
#include "hashi_setup/settings.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = withMarkers({reinterpret_cast<const char*>(data), size});

  Result<SecretRequest> request;
  std::string log = captureStderr([&] { request = getSecretData(text, Settings{}.base_path); });
  checkLog(log);
  if (request) {
    if (!log.empty()) failCheck("a request that parsed was logged", log);
    return 0;
  }
  if (log.empty()) failCheck("a failed request was not logged", request.error().message);

  bool markerInPath = false;
  if (Result<Json> json = parseJson(text)) {
    if (const Json* path = json->find("path"); path && path->asString()) {
      markerInPath = holdsMarker(*path->asString());
    }
  }
  if (!markerInPath && holdsMarker(request.error().message))
    failCheck("request text in the error", request.error().message);
  if (!markerInPath && holdsMarker(log)) failCheck("request text in the log", log);
  return 0;
}
