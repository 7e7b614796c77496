/*
 * Builds the pod's own client for its Kubernetes API server and sends its JSON requests.
 * inClusterApi reads the address from the service variables, then the token, namespace and CA
 * files, and makes a TLS transport that follows no redirects. call is the single path each request
 * takes: it adds the bearer token, sorts the outcome into a Failure, and takes the token out of
 * every error message. The name checks and toError serve the callers that build on call.
 */
#include "kube/api.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/with_prefix.h"
#include "vault/http/client_options.h"
#include "vault/http/request.h"
#include "vault/http/tls_files.h"

namespace sealkeep::kube {
namespace {

// A short pod that cannot reach its API server should not wait long: two
// more tries, within the request's time limit.
constexpr int kRetries = 2;
// A namespace name is a DNS label; the file holds nothing else.
constexpr size_t kMaxNamespaceFileBytes = 4096;

// Used only when the answer's Status object gives no reason, as in a plain-text 503 body. Any
// status not listed gives "", and the text is then the bare number.
std::string statusWord(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Example: 401 gives unauthorized, 503 gives server, and 422 or 429 give other. The caller only
// uses this for statuses outside 200 to 299.
Failure failureOf(long status) {
  if (status == 401) return Failure::unauthorized;
  if (status == 403) return Failure::forbidden;
  if (status == 404) return Failure::notFound;
  if (status == 409) return Failure::conflict;
  if (status >= 500 && status <= 599) return Failure::server;
  return Failure::other;
}

// "403 Forbidden: <the Status object's message>"; the body cut short when
// it is not a Status.
std::string answerText(long status, const std::string& body) {
  // Example: a Status body with reason "NotFound" and message `secrets "vault-keys" not found` on
  // a 404 gives `404 NotFound: secrets "vault-keys" not found`. The plain body "upstream said: x"
  // on a 503 gives "503 Service Unavailable: upstream said: x".
  std::string reason;
  std::string message;
  if (Result<Json> json = parseJson(body); json && json->asObject()) {
    if (const Json* r = json->find("reason"); r && r->asString()) reason = *r->asString();
    if (const Json* m = json->find("message"); m && m->asString()) message = *m->asString();
  } else if (!isBlank(body)) {
    message = body;
  }
  if (reason.empty()) reason = statusWord(status);
  std::string text = std::to_string(status) + (reason.empty() ? "" : " " + reason);
  if (!message.empty()) text += ": " + cutLogText(message);
  return text;
}

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Example: a namespace file holding "team\n" gives "team", which then passes isLabelName.
std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// An odd server or proxy could echo the request's header back in its error.
std::string withoutToken(std::string text, std::string_view token) {
  // An empty token returns the text unchanged. Otherwise every occurrence is overwritten with
  // "[token]".
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[token]");
  }
  return text;
}

// unauthorized, conflict, server and other all fall to the default, so a 401 or a 409 is reported
// as a server error.
Error toError(const ApiError& error) {
  switch (error.failure) {
    case Failure::transport:
      return makeError(error.message, ErrorKind::transport);
    case Failure::forbidden:
      return makeError(error.message, ErrorKind::denied);
    case Failure::notFound:
      return makeError(error.message, ErrorKind::notFound);
    default:
      return makeError(error.message, ErrorKind::server);
  }
}

// Example: "team-1" passes, while "team.1" fails on the dot. So does a 64-character name, and so
// does "-team" because the first character is not alphanumeric.
bool isLabelName(std::string_view name) {
  return !name.empty() && name.size() <= 63 && alnum(name.front()) && alnum(name.back()) &&
         std::all_of(name.begin(), name.end(), labelChar);
}

// Each dot-separated part must start and end alphanumeric and hold only lowercase letters, digits
// and "-". An empty part, as in "a..b" or "keys.", is tested against '-', fails, and so
// part.back() is never reached on it.
bool isSubdomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!alnum(part.empty() ? '-' : part.front()) || !alnum(part.back()) ||
        !std::all_of(part.begin(), part.end(), labelChar)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string serverFromEnvironment() {
  const std::string host = environmentValue("KUBERNETES_SERVICE_HOST");
  const std::string port = environmentValue("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return kDefaultServer;
  // An IPv6 address takes brackets in a URL.
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return "https://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

Result<Api> inClusterApi(const InCluster& where) {
  Api api;
  api.server = where.server.empty() ? serverFromEnvironment() : where.server;
  while (api.server.ends_with('/')) api.server.pop_back();
  SK_ASSIGN_OR_RETURN(api.token, withPrefix("cannot read the pod's service-account token: ",
                                            readRegularFile(where.tokenPath, kMaxTokenFileBytes)));
  // The token is kept exactly as read, with no trimming, but an empty file is refused.
  if (api.token.empty()) return fail("the pod's service-account token " + where.tokenPath + " is empty");
  SK_ASSIGN_OR_RETURN(const std::string ns, withPrefix("cannot read the pod's namespace: ",
                                                       readRegularFile(where.namespacePath, kMaxNamespaceFileBytes)));
  api.ns = trimmed(ns);
  // This also keeps ns safe to put in a URL path, since only lowercase letters, digits and "-"
  // pass. The message names the file and not its content.
  if (!isLabelName(api.ns)) return fail("the pod's namespace file " + where.namespacePath + " holds no namespace name");
  SK_ASSIGN_OR_RETURN(vault::http::SharedAnchors ca,
                      withPrefix("cannot use the Kubernetes CA certificate " + where.caCertPath + ": ",
                                 vault::http::loadCaFile(where.caCertPath)));

  SK_ASSIGN_OR_RETURN(vault::http::BaseAddress base, withPrefix("the Kubernetes API server's address is unusable: ",
                                                                vault::http::parseAddress(api.server)));
  // Only an https address with no socket is accepted. Any other is refused before a transport
  // exists, so the token is never sent in clear.
  if (base.scheme != "https" || !base.socket.empty()) {
    return fail("the Kubernetes API server's address " + vault::http::addressText(base) + " is not https://");
  }
  vault::http::ClientOptions options;
  options.base = std::move(base);
  options.tls.anchors = std::move(ca);
  options.timeout = kRequestTimeLimit;
  options.maxRetries = kRetries;
  // The API server answers itself; a redirect would take the token elsewhere.
  options.followRedirect = false;
  SK_ASSIGN_OR_RETURN(api.transport, vault::http::curlTransport(options));
  return api;
}

// `path` is appended to api.server as it is, so callers must escape or validate any names in it.
Reply<Json> call(Api& api, std::string_view method, std::string_view path, const std::optional<Json>& body) {
  vault::http::HttpRequest request;
  request.method = std::string(method);
  request.url = api.server + std::string(path);
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + api.token}};
  if (body) {
    request.body = toJsonText(*body);
    // A Content-Type header is added only when there is a body. A GET carries only Accept and
    // Authorization.
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeLimit = kRequestTimeLimit;
  Result<vault::http::HttpAnswer> answer = api.transport(request);
  // No answer at all, such as a failed TLS check or a dropped connection after the retries,
  // becomes Failure::transport with status 0.
  if (!answer) {
    return std::unexpected(
        ApiError{.failure = Failure::transport, .message = withoutToken(answer.error().message, api.token)});
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ApiError{.failure = failureOf(answer->status),
                                    .status = answer->status,
                                    .message = withoutToken(answerText(answer->status, answer->body), api.token)});
  }
  Result<Json> json = parseJson(answer->body);
  // A success whose body is not a JSON object keeps its status under Failure::other. The message
  // leaves the body out, since it may be a Secret.
  if (!json || !json->asObject()) {
    return std::unexpected(
        ApiError{.failure = Failure::other,
                 .status = answer->status,
                 .message = std::to_string(answer->status) + " with an answer that is not a JSON object"});
  }
  return std::move(*json);
}

}  // namespace sealkeep::kube
