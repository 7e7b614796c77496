/*
 * Turns one HTTP operation into a result. send gets any answer, isFailure judges its status, and
 * failureOf and errorOf build the error. call chains these for callers that want a failed status
 * to be an error. callForStatus keeps only success or error. When a request sent into the
 * configured namespace gets the server's "namespace not found" answer, the error becomes one that
 * ends the run.
 */
#include "vault/call.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "vault/http/request.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {
namespace {

// The path as the operation names it, for a line: a secret's comes from the command line.
std::string shownPath(std::string_view path) {
  // Drops leading slashes; if the path is all slashes, find gives npos and min makes the result
  // empty. For example, "//secret/a" becomes "secret/a".
  return cutLogText(path.substr(std::min(path.find_first_not_of('/'), path.size())));
}

}  // namespace

bool isHealthRecord(std::string_view body) {
  Result<Json> tree = parseJson(body);
  // A health record is a JSON object with "initialized" and no "errors"; unparsable text is not
  // one.
  return tree && tree->asObject() && tree->find("initialized") && !tree->find("errors");
}

bool isSuccessStatus(long status, std::string_view requestPath, std::string_view body) {
  // 3xx statuses count as success. A 429 counts only for the health path, and only when its body
  // is a health record.
  if (status >= 200 && status <= 399) return true;
  return status == 429 && requestPath == "/v1/sys/health" && isHealthRecord(body);
}

Result<http::HttpAnswer> send(Client& client, const http::Request& op) { return client.http.send(op); }

bool isFailure(const Client& client, const http::Request& op, const http::HttpAnswer& answer) {
  // The path is resolved against the client's address before it is compared with the health path.
  return !isSuccessStatus(answer.status, http::requestPath(client.http.address(), op.path), answer.body);
}

Error failureOf(const Client& client, const http::Request& op, http::HttpAnswer& answer) {
  // The body is moved into the error, so the answer holds none afterwards.
  return errorOf(client, op, makeVaultError(op.method, answer.url, answer.status, std::move(answer.body), answer.ns));
}

Error errorOf(const Client& client, const http::Request& op, const VaultError& error) {
  const std::string& ns = client.http.ns();
  // A plain error is made when the request went to the root namespace, when no namespace is
  // configured, or when the error is not a missing namespace.
  if (op.rootNamespace || ns.empty() || !namespaceMissing(error)) return toError(error);
  Error missing = endRun("Vault has no namespace \"" + cutLogText(ns) + "\", which VAULT_NAMESPACE names (" +
                         std::string(op.method) + " " + shownPath(op.path) +
                         " answered 404 \"namespace not found\"): create the namespace with a root token, or "
                         "correct VAULT_NAMESPACE");
  // The kind stays notFound alongside the run-ending mark.
  missing.kind = ErrorKind::notFound;
  return missing;
}

Result<http::HttpAnswer> call(Client& client, const http::Request& op) {
  SK_ASSIGN_OR_RETURN(http::HttpAnswer answer, send(client, op));
  // A transport error from send passes through unchanged.
  if (isFailure(client, op, answer)) return std::unexpected(failureOf(client, op, answer));
  return answer;
}

Result<void> callForStatus(Client& client, const http::Request& op) {
  Result<http::HttpAnswer> answer = call(client, op);
  // The error is moved out and the answer is dropped.
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

}  // namespace sealkeep::vault
