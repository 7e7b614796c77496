#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace sealkeep::vault {

// The error made from an answer whose status counts as a failure.
struct VaultError {
  std::string method;  // "GET", "PUT", ...
  std::string url;     // in full, query included
  long statusCode = 0;
  bool raw = false;                 // the body was not a JSON error document
  std::vector<std::string> errors;  // raw: the body's start alone, as much as a message shows
  size_t rawSize = 0;               // raw: the size of the whole body
  std::string ns;                   // the answer's "X-Vault-Namespace" header
};

// The error list of a failed answer's body: its "errors" member, or the
// whole body as one raw entry when it is not a JSON error document. The body
// is read in place and let go, so that a huge error answer costs its text
// and the texts taken from it, and no more.
VaultError makeVaultError(std::string_view method, std::string_view url, long statusCode, std::string body,
                          std::string_view ns);

// A failed answer's body read once, in place, and let go: its tree (or why
// it is none), and the start and size of its text, which a raw entry keeps.
struct FailedBody {
  Result<Json> tree;
  std::string head;  // at most LogTextBuilder::kKeep bytes
  size_t size = 0;
};
FailedBody readFailedBody(std::string body);

// The same from a body already read into `tree`, whose error texts are moved
// out; `head` (the start of the text it was read from, at least
// LogTextBuilder::kKeep bytes when there are that many) and `size` make the
// raw entry.
VaultError makeVaultErrorFromTree(std::string_view method, std::string_view url, long statusCode, Json& tree,
                                  std::string_view head, size_t size, std::string_view ns);

// "Error making API request.\n\n[Namespace: ns\n]URL: GET url\nCode: 403. Errors:\n\n* ..."
// The server's own texts (namespace, entries) are cut as cutServerText does.
std::string vaultErrorMessage(const VaultError& error);

// The kind of a failure the server described with `texts`, for code to
// branch on: the one place that reads the server's wording. In order:
// rateLimited for a 429 (whatever it says: the server did not act on the
// request, so it is neither a refusal nor a missing object);
// rootGenerationInProgress when a text holds "root generation already in
// progress" (whatever the status), denied for a 403 or a text holding
// "permission denied", foreignKey for a 400 whose text says a key does not
// open the server ("invalid key", "message authentication failed": the
// keys combined are not its own), notFound for a 404, unsupported for a
// 405, server otherwise. `statusCode` is 0 for errors in an answer whose status was a
// success.
ErrorKind serverErrorKind(long statusCode, const std::vector<std::string_view>& texts);

// The error of a failed answer: its kind as serverErrorKind gives it for the
// status and entries, the message as above; a 429's begins with a sentence
// naming the rate limit, which the transport waited out as far as it may.
Error toError(const VaultError& error);

// Whether `error` is the server's answer to a request naming a namespace it
// does not have: 404 "namespace not found".
bool namespaceMissing(const VaultError& error);

// Whether `error` is a kv version 2 write refused because the key's current
// version is no longer the one its check-and-set named (another writer came
// in between): 400 "check-and-set parameter did not match the current
// version".
bool checkAndSetMismatch(const Error& error);

// A text the server chose, fit for an error message: whole up to 4 KiB as
// the log shows it, and beyond that its start (never splitting a UTF-8
// sequence) followed by "… [cut: N bytes in all]" (cutLogText).
inline constexpr size_t kServerTextLimit = kLogTextLimit;
inline std::string cutServerText(std::string_view text) { return cutLogText(text); }

}  // namespace sealkeep::vault
