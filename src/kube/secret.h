#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "kube/api.h"

namespace sealkeep::kube {

// A Secret of the pod's namespace as this client handles it.
struct Secret {
  std::string name;
  std::string type = "Opaque";
  std::string resourceVersion = {};              // "" for one to create
  std::map<std::string, std::string> data = {};  // decoded values
  std::map<std::string, std::string> labels = {};
  std::map<std::string, std::string> annotations = {};
  // The object as the API server gave it: a replace sends it back with the
  // members above put in, so that what this client does not know of stays.
  Json object = JsonObject{};
};

// The Secret `name` of the pod's namespace. A name that is no DNS
// subdomain is refused before any request (Failure::other).
Reply<Secret> getSecret(Api& api, std::string_view name);

// Creates `secret`; an existing one of its name is Failure::conflict.
Reply<Secret> createSecret(Api& api, const Secret& secret);

// Replaces the Secret with `secret`, on the condition that it is still at
// `secret.resourceVersion`: a Secret changed since is Failure::conflict, a
// missing one Failure::notFound. The answer is the Secret as stored.
Reply<Secret> replaceSecret(Api& api, const Secret& secret);

// "namespace/name", as lines name a Secret.
std::string secretName(const Api& api, std::string_view name);

// What the API server says of a token (TokenReview).
struct TokenReview {
  bool authenticated = false;
  std::string username;  // "system:serviceaccount:<namespace>:<name>" for a service account
  std::string error;     // the API server's reason when not authenticated
};

// Asks the API server about `token` with the Api's own token as the
// bearer: the request the Vault server makes for a Kubernetes login when it
// is given no reviewer token of its own, with the login's token as both.
Reply<TokenReview> reviewToken(Api& api, std::string_view token);

}  // namespace sealkeep::kube
