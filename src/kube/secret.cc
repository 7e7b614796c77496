/*
 * Converts between the Secret struct and the Secret JSON the API server uses, and runs the Secret
 * and TokenReview requests through call. Each entry point first checks the name, so an invalid one
 * never reaches the server. Answers go through secretOf, which decodes the base64 data and keeps
 * the whole object. objectOf lays the struct's fields over that kept object, so a replace sends
 * back the members this client does not handle.
 */
#include "kube/secret.h"

#include <utility>

#include "base/base64.h"
#include "vault/http/request.h"

namespace sealkeep::kube {
namespace {

// api.ns passed isLabelName in inClusterApi, so it can be put into the path as it is.
std::string secretsPath(const Api& api) { return "/api/v1/namespaces/" + api.ns + "/secrets"; }

ApiError badName(std::string_view name) {
  // Appended piece by piece: GCC 12 at -O3 takes a literal + temporary
  // string for an overlapping copy (-Wrestrict).
  std::string message = "\"";
  message += vault::http::escapePath(name);
  message += "\" is not a valid Secret name";
  return ApiError{.failure = Failure::other, .message = std::move(message)};
}

// These errors only arise after call returned a success answer, so they are marked with status 200
// under Failure::other.
ApiError unreadable(std::string what) {
  return ApiError{.failure = Failure::other, .status = 200, .message = "the API server's answer " + std::move(what)};
}

const std::string* textAt(const Json& object, std::string_view key) {
  const Json* member = object.find(key);
  return member ? member->asString() : nullptr;
}

// A missing or null member gives an empty map. A non-object, a non-text value, or data that is not
// base64 when `decode` is set fails the whole answer.
Reply<std::map<std::string, std::string>> textMap(const Json* member, bool decode) {
  std::map<std::string, std::string> out;
  if (!member || member->isNull()) return out;
  const JsonObject* object = member->asObject();
  if (!object) return std::unexpected(unreadable("holds a map that is not an object"));
  for (const auto& [key, value] : *object) {
    const std::string* text = value.asString();
    if (!text) return std::unexpected(unreadable("holds a map value that is not text"));
    if (!decode) {
      out[key] = *text;
      continue;
    }
    Base64Decoded bytes = base64Decode(*text, true);
    // By key only: the value is the Secret's.
    if (bytes.error) return std::unexpected(unreadable("holds the Secret data \"" + key + "\" not in base64"));
    out[key] = std::move(bytes.bytes);
  }
  return out;
}

// The Secret of an answer, or the answer's error.
Reply<Secret> secretOf(Reply<Json> answer) {
  // call's error, with its Failure and status, is passed on unchanged.
  if (!answer) return std::unexpected(std::move(answer).error());
  Json object = std::move(*answer);
  const Json* metadata = object.find("metadata");
  if (!metadata || !metadata->asObject()) return std::unexpected(unreadable("is not a Secret"));
  Secret secret;
  // A missing name, resourceVersion or type leaves the struct's default, so a Secret without
  // "type" reads as "Opaque".
  if (const std::string* name = textAt(*metadata, "name")) secret.name = *name;
  if (const std::string* version = textAt(*metadata, "resourceVersion")) secret.resourceVersion = *version;
  if (const std::string* type = textAt(object, "type")) secret.type = *type;
  SK_ASSIGN_OR_RETURN(secret.data, textMap(object.find("data"), true));
  SK_ASSIGN_OR_RETURN(secret.labels, textMap(metadata->find("labels"), false));
  SK_ASSIGN_OR_RETURN(secret.annotations, textMap(metadata->find("annotations"), false));
  // The full object is kept so that objectOf can send back, on a replace, members such as
  // metadata.uid.
  secret.object = std::move(object);
  return secret;
}

Json textObject(const std::map<std::string, std::string>& map, bool encode) {
  JsonObject out;
  for (const auto& [key, value] : map) out[key] = encode ? base64Encode(value) : value;
  return out;
}

// `secret.object` with the members this client keeps put in.
Json objectOf(const Api& api, const Secret& secret) {
  // A Secret built by a caller holds an empty object here, so the body is made from the struct's
  // fields alone.
  JsonObject object = secret.object.asObject() ? *secret.object.asObject() : JsonObject{};
  JsonObject metadata;
  if (const Json* old = secret.object.find("metadata"); old && old->asObject()) metadata = *old->asObject();
  object["apiVersion"] = "v1";
  object["kind"] = "Secret";
  metadata["name"] = secret.name;
  metadata["namespace"] = api.ns;
  // Each kept member is erased before it is set again, so an empty field removes the old value.
  // Example: cleared annotations drop metadata.annotations, and an empty resourceVersion sends
  // none at all.
  metadata.erase("resourceVersion");
  if (!secret.resourceVersion.empty()) metadata["resourceVersion"] = secret.resourceVersion;
  metadata.erase("labels");
  if (!secret.labels.empty()) metadata["labels"] = textObject(secret.labels, false);
  metadata.erase("annotations");
  if (!secret.annotations.empty()) metadata["annotations"] = textObject(secret.annotations, false);
  object["metadata"] = std::move(metadata);
  object["type"] = secret.type;
  // stringData from the stored object is dropped as well, so the sent data comes only from
  // secret.data. An empty map sends no data member.
  object.erase("data");
  object.erase("stringData");
  if (!secret.data.empty()) object["data"] = textObject(secret.data, true);
  return object;
}

}  // namespace

std::string secretName(const Api& api, std::string_view name) { return api.ns + "/" + std::string(name); }

Reply<Secret> getSecret(Api& api, std::string_view name) {
  if (!isSubdomainName(name)) return std::unexpected(badName(name));
  return secretOf(call(api, "GET", secretsPath(api) + "/" + std::string(name)));
}

Reply<Secret> createSecret(Api& api, const Secret& secret) {
  if (!isSubdomainName(secret.name)) return std::unexpected(badName(secret.name));
  // resourceVersion is cleared, so a Secret read earlier can be passed to create as it is.
  Secret fresh = secret;
  fresh.resourceVersion.clear();
  return secretOf(call(api, "POST", secretsPath(api), objectOf(api, fresh)));
}

Reply<Secret> replaceSecret(Api& api, const Secret& secret) {
  if (!isSubdomainName(secret.name)) return std::unexpected(badName(secret.name));
  // Without it the API server would replace whatever is there.
  if (secret.resourceVersion.empty()) {
    return std::unexpected(
        ApiError{.failure = Failure::other, .message = "a replace needs the Secret's resourceVersion"});
  }
  // The name is appended unescaped. It passed isSubdomainName above, so it holds no "/" or other
  // characters that would change the path.
  return secretOf(call(api, "PUT", secretsPath(api) + "/" + secret.name, objectOf(api, secret)));
}

Reply<TokenReview> reviewToken(Api& api, std::string_view token) {
  const Json request = JsonObject{{"apiVersion", "authentication.k8s.io/v1"},
                                  {"kind", "TokenReview"},
                                  {"spec", JsonObject{{"token", std::string(token)}}}};
  const Reply<Json> answer = call(api, "POST", "/apis/authentication.k8s.io/v1/tokenreviews", request);
  if (!answer) return std::unexpected(answer.error());
  const Json* status = answer->find("status");
  if (!status || !status->asObject()) return std::unexpected(unreadable("is not a TokenReview"));
  TokenReview review;
  // authenticated stays false unless the answer holds a boolean true.
  if (const Json* authenticated = status->find("authenticated"); authenticated && authenticated->asBool()) {
    review.authenticated = *authenticated->asBool();
  }
  if (const Json* user = status->find("user"); user && user->asObject()) {
    if (const std::string* name = textAt(*user, "username")) review.username = *name;
  }
  // The server's reason may echo the reviewed token, which can differ from the Api's own, so that
  // token is the one taken out.
  if (const std::string* error = textAt(*status, "error")) review.error = withoutToken(*error, token);
  return review;
}

}  // namespace sealkeep::kube
