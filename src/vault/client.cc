/*
 * Builds the run client and clients for other nodes, all sharing one environment, and provides
 * read, list and write. These three send a request and decode its answer. answerTo is their shared
 * path: it passes on transport errors, decodes successes and logs their warnings, and turns other
 * failures into errors. A 404 is given special handling by answerTo, according to whether the
 * operation reads or writes. sendReads sends many reads at once, and answerOf later finishes each
 * one through the same path.
 */
#include "vault/client.h"

#include <utility>

#include "base/log.h"
#include "vault/call.h"
#include "vault/decode.h"
#include "vault/http/client_setup.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {

Result<Client> getVaultClient(std::string_view baseUrl) {
  // The environment is loaded once and shared. Clients made from this one reuse it instead of
  // reading the variables again.
  SK_ASSIGN_OR_RETURN(std::shared_ptr<const http::Environment> env, http::sharedEnvironment());
  SK_ASSIGN_OR_RETURN(http::Client client,
                      http::buildClient({.kind = http::ClientKind::run, .address = std::string(baseUrl)}, env));
  return Client(std::move(client), std::move(env));
}

Result<Client> otherNodeClient(const Client& client, std::string_view address) {
  SK_ASSIGN_OR_RETURN(
      http::Client door,
      http::buildClient({.kind = http::ClientKind::otherNode, .address = std::string(address)}, client.environment));
  return Client(std::move(door), client.environment);
}

Token environmentToken(const Client& client) { return Token{client.http.environmentToken()}; }

std::string address(const Client& client) { return http::addressText(client.http.address()); }

namespace {

bool hasWarningsOrData(const VaultResponse& response) {
  // True when either list is present and not empty.
  return (response.Warnings && !response.Warnings->empty()) || (response.Data && !response.Data->empty());
}

// What a read, list or write makes of its answer. A 404 may still carry
// warnings or data, and white space alone is nothing at all; for a read the
// missing path is no error, for a write it is.
enum class NotFound { isNothing, isAnError };

void logWarnings(const http::Request& op, const std::optional<VaultResponse>& response) {
  if (!response || !response->Warnings) return;
  for (const std::string& warning : *response->Warnings) {
    // Each warning becomes its own log line, naming the method and path.
    logLine("Vault warns on " + std::string(op.method) + " " + std::string(op.path) + ": " + cutLogText(warning));
  }
}

// A 404 with a blank body gives no record. Otherwise the body is parsed once, and both the record
// and the error are made from that tree. A write, or a missing namespace, gives the error. A read
// gives the record only if it holds warnings or data. For example, a read answered 404 with
// {"errors":[]} gives no record and no error.
Answer answerTo(Client& client, const http::Request& op, Result<http::HttpAnswer> sent, NotFound notFound) {
  SK_ASSIGN_OR_RETURN(http::HttpAnswer answer, std::move(sent));
  if (!isFailure(client, op, answer)) {
    Answer decoded = decodeAnswer(std::move(answer.body));
    if (decoded) logWarnings(op, *decoded);
    return decoded;
  }
  if (answer.status != 404) return std::unexpected(failureOf(client, op, answer));

  // The body is read once, for the record and for the error both.
  if (isBlank(answer.body)) return std::nullopt;
  FailedBody read = readFailedBody(std::move(answer.body));
  // A body that is not valid JSON makes the parse error the answer.
  if (!read.tree) return std::unexpected(std::move(read.tree).error());
  SK_ASSIGN_OR_RETURN(std::optional<VaultResponse> decoded, decodeAnswerTree(*read.tree));
  // The texts are taken from the tree only once the record is made.
  Error error = errorOf(
      client, op,
      makeVaultErrorFromTree(op.method, answer.url, answer.status, *read.tree, read.head, read.size, answer.ns));
  // A namespace that is not there holds nothing, but is no missing path either.
  if (notFound == NotFound::isAnError || error.endsRun) return std::unexpected(std::move(error));
  if (!decoded || !hasWarningsOrData(*decoded)) return std::nullopt;
  return decoded;
}

Answer genericAnswer(Client& client, const http::Request& op, NotFound notFound) {
  return answerTo(client, op, send(client, op), notFound);
}

// The configured namespace is the default; Namespace::root sends the request to the root
// namespace.
http::Request readRequest(std::string_view path, const Token& token, Namespace ns = Namespace::configured) {
  return {.method = "GET", .path = path, .token = token.text, .rootNamespace = ns == Namespace::root};
}

}  // namespace

Answer read(Client& client, const Token& token, std::string_view path, Namespace ns) {
  return genericAnswer(client, readRequest(path, token, ns), NotFound::isNothing);
}

Answer list(Client& client, const Token& token, std::string_view path, Namespace ns) {
  // A list is a GET with the query list=true, and treats a missing path the way a read does.
  return genericAnswer(client,
                       {.method = "GET",
                        .path = path,
                        .query = {{"list", "true"}},
                        .token = token.text,
                        .rootNamespace = ns == Namespace::root},
                       NotFound::isNothing);
}

Answer write(Client& client, const Token& token, std::string_view path, const JsonObject& data, Namespace ns) {
  // A write is a PUT of the data as JSON text; a 404 to it is an error.
  return genericAnswer(client,
                       {.method = "PUT",
                        .path = path,
                        .body = toJsonText(Json(data)),
                        .token = token.text,
                        .rootNamespace = ns == Namespace::root},
                       NotFound::isAnError);
}

std::vector<SentRead> sendReads(Client& client, const Token& token, std::vector<std::string> paths) {
  std::vector<http::Request> requests;
  requests.reserve(paths.size());
  for (const std::string& path : paths) requests.push_back(readRequest(path, token));
  // Fewer answers than paths are allowed. A read with no answer keeps its sent field empty.
  std::vector<Result<http::HttpAnswer>> answers = client.http.sendTogether(requests);
  std::vector<SentRead> reads;
  reads.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each path is moved into its entry, and the token is copied into each one.
    reads.push_back(SentRead{std::move(paths[i]), token, std::nullopt});
    if (i < answers.size()) reads.back().sent = std::move(answers[i]);
  }
  return reads;
}

Answer answerOf(Client& client, SentRead& read) {
  const http::Request op = readRequest(read.path, read.token);
  // A read whose answer already arrived is not sent again; one without an answer is sent now, on
  // its own.
  return answerTo(client, op, read.sent ? std::move(*read.sent) : send(client, op), NotFound::isNothing);
}

}  // namespace sealkeep::vault
