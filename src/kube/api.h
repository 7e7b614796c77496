#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/http/transport.h"

namespace sealkeep::kube {

// What Kubernetes mounts into every pod for its service account.
inline constexpr char kTokenPath[] = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr char kNamespacePath[] = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
inline constexpr char kCaCertPath[] = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
// The API server as a pod reaches it when the service variables are not set.
inline constexpr char kDefaultServer[] = "https://kubernetes.default.svc";
// Each request's time limit, retries included.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{10000};

// How a pod reaches its API server: the address from KUBERNETES_SERVICE_HOST
// and KUBERNETES_SERVICE_PORT (else kDefaultServer), the cluster's CA
// certificate, and the pod's token and namespace files.
struct InCluster {
  std::string caCertPath;
  std::string tokenPath = kTokenPath;
  std::string namespacePath = kNamespacePath;
  std::string server = "";  // replaces the address the environment gives
};

// How a request failed, for callers that branch on it.
enum class Failure {
  transport,     // no answer: connection, TLS, time-out
  unauthorized,  // 401: the token was not accepted
  forbidden,     // 403: the token's account may not do this
  notFound,      // 404
  conflict,      // 409: the object changed since it was read, or already exists
  server,        // 5xx
  other,         // any other failure status, or an answer that cannot be read
};

// A failed request. The message names the request and, for an answer, its
// status and the API server's message; never the token, nor a Secret's data.
struct ApiError {
  Failure failure = Failure::other;
  long status = 0;  // 0 when no answer came
  std::string message;
};
template <typename T>
using Reply = std::expected<T, ApiError>;

// The error of the project's kinds: forbidden is denied, notFound notFound,
// transport transport, and every answered failure else server.
Error toError(const ApiError& error);

// One pod's access to the API server. Movable, not copyable: the transport
// (one kept-alive connection) is its own.
struct Api {
  std::string server;  // "https://host:port", without a trailing "/"
  std::string ns;      // the pod's namespace
  std::string token;   // the pod's service-account token, sent as its bearer token
  vault::http::Transport transport;
};

// Makes the Api a run uses; tests give one of their own.
using ApiMaker = std::function<Result<Api>()>;

// The pod's access: the token file read whole and unchanged (as the
// Kubernetes login reads it), on every call; the namespace file without its
// white space; TLS verified against the CA file alone. None of the VAULT_*
// variables plays a part. Errors name the file at fault, never its content.
Result<Api> inClusterApi(const InCluster& where);

// The API server's address from the two service variables, else kDefaultServer.
std::string serverFromEnvironment();

// Sends one request: `path` below the server ("/api/v1/..."), `body` as
// JSON. A success status gives the answer's JSON; a failure status, no
// answer, or an answer that is not JSON gives the ApiError.
Reply<Json> call(Api& api, std::string_view method, std::string_view path,
                 const std::optional<Json>& body = std::nullopt);

// `text` with every copy of `token` replaced by "[token]": for outside
// text (an API server's message) that could echo it.
std::string withoutToken(std::string text, std::string_view token);

// Whether `name` is a DNS subdomain (a Secret's name) or a DNS label (a
// namespace's), as the API server checks them.
bool isSubdomainName(std::string_view name);
bool isLabelName(std::string_view name);

}  // namespace sealkeep::kube
