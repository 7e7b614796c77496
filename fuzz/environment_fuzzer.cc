// The parsers of the client's environment variables. VAULT_HEADERS may hold
// credentials: its errors may name a header, never show a value. The other
// variables' errors quote the text as Vault's own clients do.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "common.h"
#include "vault/http/environment.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

namespace {

void checkHeaders(const std::string& text) {
  auto headers = vault::http::parseHeaders(text);
  if (headers || !holdsMarker(headers.error().message)) return;
  bool markerInName = false;
  if (auto json = parseJson(text); json && json->asObject()) {
    for (const auto& [name, value] : *json->asObject()) markerInName = markerInName || holdsMarker(name);
  }
  if (!markerInName) failCheck("header value in the error", headers.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int which = in.ConsumeIntegralInRange(0, 3);
  const std::string text = withMarkers(in.ConsumeRemainingBytesAsString());
  switch (which) {
    case 0:
      checkHeaders(text);
      break;
    case 1:
      (void)vault::http::parseBool(text);
      break;
    case 2:
      (void)vault::http::parseDuration(text);
      break;
    case 3:
      if (auto limit = vault::http::parseRateLimit(text)) {
        if (!std::isfinite(limit->rate) || limit->rate < 0 || limit->burst < 0) failCheck("rate limit range", text);
      }
      break;
  }
  return 0;
}
