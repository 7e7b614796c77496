#pragma once

#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/http/client.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {

// Sends the operation and gives its answer whatever the status; the error is
// what kept an answer from arriving. isFailure tells the answers apart.
Result<http::HttpAnswer> send(Client& client, const http::Request& op);

// Whether the status of `answer` to `op` counts as a failure.
bool isFailure(const Client& client, const http::Request& op, const http::HttpAnswer& answer);

// The error of a failed answer: its body is read once, in place, and let go,
// so that a huge error answer costs its text and the texts taken from it.
Error failureOf(const Client& client, const http::Request& op, http::HttpAnswer& answer);

// The error made of `error`, the server's answer to `op`. A request sent
// into the client's namespace that the server does not have ends the run:
// nothing in that namespace can work, and the line names it.
Error errorOf(const Client& client, const http::Request& op, const VaultError& error);

// Sends the operation; an answer whose status counts as a failure is its
// error.
Result<http::HttpAnswer> call(Client& client, const http::Request& op);

// The same, for an operation whose answer tells by its status alone.
Result<void> callForStatus(Client& client, const http::Request& op);

// 200 to 399, and 429 for "/v1/sys/health" alone when `body` is a health
// record.
bool isSuccessStatus(long status, std::string_view requestPath, std::string_view body);

// Whether `body`, a 429's to "sys/health", is the node's health (a
// standby's answer on servers that ignore the status codes asked for)
// rather than the server's rate limit, whose body is an error: an object
// with "initialized" and without "errors".
bool isHealthRecord(std::string_view body);

}  // namespace sealkeep::vault
