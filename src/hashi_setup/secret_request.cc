#include "hashi_setup/secret_request.h"

#include <cstdlib>

#include "base/log.h"
#include "hashi_setup/settings.h"

namespace sealkeep {
namespace {

std::string_view kindOf(const vault::Json& value) {
  if (value.isNull()) return "null";
  if (value.asBool()) return "a boolean";
  if (value.asNumber()) return "a number";
  if (value.asString()) return "a string";
  if (value.asArray()) return "an array";
  return "an object";
}

// The request's numbers travel as doubles, so a whole number beyond 2^53
// reaches the server rounded, exactly as a double-based reader would send it.
// The parser has already refused numbers too large for a double.
void numbersToDoubles(vault::Json& value) {
  if (auto* number = std::get_if<vault::JsonNumber>(&value.value)) {
    *number = vault::numberFromDouble(std::strtod(number->text.c_str(), nullptr));
  } else if (auto* array = std::get_if<vault::JsonArray>(&value.value)) {
    for (vault::Json& item : *array) numbersToDoubles(item);
  } else if (auto* object = std::get_if<vault::JsonObject>(&value.value)) {
    for (auto& [key, member] : *object) numbersToDoubles(member);
  }
}

// The client cleans the path it sends, so ".." could climb out of the
// application's own secrets into any other server path.
bool staysBelowBase(std::string_view secpath) {
  std::string base = cleanPath(settings.base_path) + "/";
  return cleanPath(settings.base_path + std::string(secpath)).starts_with(base);
}

Result<SecretRequest> parseRequest(std::string_view secptr) {
  Result<vault::Json> parsed = vault::parseJson(secptr);
  if (!parsed) return std::unexpected(parsed.error());
  vault::Json& root = *parsed;
  auto* object = std::get_if<vault::JsonObject>(&root.value);
  if (!object) {
    return fail("the request must be a JSON object, not " + std::string(kindOf(root)));
  }

  SecretRequest request;
  const vault::Json* path = root.find("path");
  if (!path || !path->asString()) return fail("\"path\" must be a JSON string");
  request.secpath = *path->asString();
  if (!request.secpath.empty() && !staysBelowBase(request.secpath)) {
    return fail("\"path\" " + request.secpath + " leads outside " + settings.base_path);
  }

  auto data = object->find("data");
  if (data != object->end()) {
    if (auto* secs = std::get_if<vault::JsonObject>(&data->second.value)) {
      numbersToDoubles(data->second);
      request.secs = std::move(*secs);
    }
  }
  return request;
}

}  // namespace

Result<SecretRequest> getSecretData(std::string_view secptr) {
  Result<SecretRequest> request = parseRequest(secptr);
  if (!request) logLine("Error parsing json string: " + request.error().message);
  return request;
}

}  // namespace sealkeep
