#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace sealkeep {

// What went wrong, coarsely, for callers that must branch on it. The message
// is for people; the kind is for code.
enum class ErrorKind {
  other,
  notFound,                  // a file or server object that is not there
  io,                        // the file system refused or failed
  transport,                 // no answer arrived from the server (TLS, connection, time-out)
  server,                    // the server answered with a failure status
  parse,                     // text that is not in the expected form
  denied,                    // the server refused for lack of rights ("permission denied")
  unsupported,               // the server does not offer the operation there (405)
  rootGenerationInProgress,  // a generate-root attempt is open already, so no other may start
  reissue,                   // a file the tool issues itself is missing or unusable: issuing it anew mends it
  certificateRefused,        // the server's TLS alert refused the client certificate (none, untrusted, invalid)
  rateLimited,               // the server's rate limit (429) refused the request, and went on refusing it
  foreignKey,                // the server refused an unseal or recovery key as not its own (rekeyed, another server's)
};

// A failure as a plain value. `cause` keeps the error that a wrapping
// message was built from, so callers can still look at the original.
// `endsRun` marks an error whose message is the fatal line the run ends
// with: subsystems return it and the sequence alone ends the process.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  ErrorKind kind = ErrorKind::other;
  bool endsRun = false;
};

template <typename T>
using Result = std::expected<T, Error>;

inline Error makeError(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error{std::move(message), nullptr, kind};
}

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(makeError(std::move(message), kind));
}

// `prefix` followed by the cause's message, with the cause attached. The
// wrapper is of the same kind as its cause.
inline Error wrapError(std::string prefix, Error cause) {
  std::string message = std::move(prefix) + cause.message;
  ErrorKind kind = cause.kind;
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause)), kind};
}

// The error that ends the run with `line` as its fatal log line; `cause`,
// when given, stays attached (its kind too).
inline Error endRun(std::string line) {
  Error error = makeError(std::move(line));
  error.endsRun = true;
  return error;
}
inline Error endRun(std::string prefix, Error cause) {
  Error error = wrapError(std::move(prefix), std::move(cause));
  error.endsRun = true;
  return error;
}

// For a step whose refusal someone else can mend (with a token that has the
// rights): a refusal for lack of rights stays a plain error of kind denied,
// `line` before its message; any other failure ends the run with `line`.
inline Error endRunUnlessDenied(std::string line, Error cause) {
  if (cause.kind == ErrorKind::denied) return wrapError(std::move(line), std::move(cause));
  return endRun(std::move(line), std::move(cause));
}

}  // namespace sealkeep

#define SK_CONCAT_INNER(a, b) a##b
#define SK_CONCAT(a, b) SK_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define SK_TRY(expr)                                                        \
  do {                                                                      \
    auto&& sk_result_ = (expr);                                             \
    if (!sk_result_) return std::unexpected(std::move(sk_result_).error()); \
  } while (0)

// `decl` (for example `auto x`) takes the value of `expr`, or the enclosing
// function returns its error. A declaration and a variable name cannot be
// put in parentheses, hence the NOLINT.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define SK_ASSIGN_OR_RETURN(decl, expr) SK_ASSIGN_OR_RETURN_IMPL(SK_CONCAT(sk_result_, __LINE__), decl, expr)
#define SK_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)           \
  auto&& tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
