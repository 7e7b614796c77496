#include "hashi_setup/secret_request.h"

#include "base/log.h"
#include "base/paths.h"

namespace sealkeep {
namespace {

std::string_view kindOf(const Json& value) {
  if (value.isNull()) return "null";
  if (value.asBool()) return "a boolean";
  if (value.asNumber()) return "a number";
  if (value.asString()) return "a string";
  if (value.asArray()) return "an array";
  return "an object";
}

// The client cleans the path it sends, so ".." could climb out of the
// application's own secrets into any other server path.
bool staysBelowBase(std::string_view secpath, std::string_view basePath) {
  std::string base = cleanPath(basePath) + "/";
  return cleanPath(std::string(basePath) + std::string(secpath)).starts_with(base);
}

Result<SecretRequest> parseRequest(std::string_view secptr, std::string_view basePath) {
  Result<Json> parsed = parseJson(secptr);
  if (!parsed) return std::unexpected(parsed.error());
  Json& root = *parsed;
  auto* object = std::get_if<JsonObject>(&root.value);
  if (!object) {
    return fail("the request must be a JSON object, not " + std::string(kindOf(root)));
  }

  SecretRequest request;
  const Json* path = root.find("path");
  if (!path || !path->asString()) return fail("\"path\" must be a JSON string");
  request.secpath = *path->asString();
  if (!request.secpath.empty() && !staysBelowBase(request.secpath, basePath)) {
    return fail("\"path\" " + request.secpath + " leads outside " + std::string(basePath));
  }

  auto data = object->find("data");
  if (data != object->end()) {
    if (auto* secs = std::get_if<JsonObject>(&data->second.value)) {
      request.secs = std::move(*secs);
    }
  }
  return request;
}

}  // namespace

Result<SecretRequest> getSecretData(std::string_view secptr, std::string_view basePath) {
  Result<SecretRequest> request = parseRequest(secptr, basePath);
  if (!request) logLine("Error parsing json string: " + request.error().message);
  return request;
}

}  // namespace sealkeep
