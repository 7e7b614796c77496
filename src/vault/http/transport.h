#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "vault/http/client_options.h"

namespace sealkeep::vault::http {

struct HttpAnswer;

// Whether a 429 answer is the server's rate limit. Most are; on some paths
// a 429 is an answer of its own (a standby's health), told by its body.
using RateLimitTest = bool (*)(const HttpAnswer& answer);

// A rate limit (429) is waited out, but within bounds: so many tries in
// all, and so much waiting for one request.
inline constexpr int kRateLimitedTries = 3;
inline constexpr std::chrono::seconds kRateLimitedWait{10};

struct HttpRequest {
  std::string method;  // "GET", "PUT", "DELETE"
  std::string url;
  std::optional<std::string> body;
  // Every header, as name and value, in the order they are sent: the
  // client's fixed ones first.
  Headers headers;
  // For the whole request, retries and a redirect included.
  std::chrono::milliseconds timeLimit{10000};
  // Null: every 429 is a rate limit. Otherwise a 429 it does not call one
  // is the answer at once, neither waited out nor retried.
  RateLimitTest rateLimitTest = nullptr;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string ns;   // "X-Vault-Namespace" of the answer
  std::string url;  // the URL that gave this answer
};

// What carries a request to the server and its answer back: libcurl in the
// program, a script of answers in tests.
using Transport = std::move_only_function<Result<HttpAnswer>(const HttpRequest&)>;

// No answer body is read beyond this size, whatever the server sends: the
// transfer is cut off and the request fails.
inline constexpr size_t kMaxAnswerBody = size_t{32} << 20;

// The libcurl transport of a client with `options`: one handle for the
// client's life, which keeps the connection alive.
//
// It sends a request within its time limit, with the options' retries and
// rate limit and at most one redirect; every status is an answer. A 429
// (the server's rate limit, as the request's rateLimitTest tells) is asked
// again whatever the options' retries, after the wait its Retry-After
// gives (whole seconds; at least the wait of another retry): at most
// kRateLimitedTries tries and kRateLimitedWait of waiting in all, within
// the time limit, after which the 429 is the answer. The
// errors: a header that cannot be sent, refused before anything leaves; a
// transport failure, "context deadline exceeded" or an answer body over
// kMaxAnswerBody, all ErrorKind::transport and naming the method and URL
// but the deadline; "redirect would cause protocol downgrade"; a handshake
// in which the server refused the client certificate (see tls_refusal.h),
// ErrorKind::certificateRefused and never retried.
Result<Transport> curlTransport(const ClientOptions& options);

// Requests sent together, each result exactly what Transport would have
// given for it alone, in the order of the requests; none at all when they
// cannot go together, and nothing was sent.
using TogetherTransport = std::move_only_function<std::vector<Result<HttpAnswer>>(std::span<const HttpRequest>)>;

// The libcurl transport as above, and beside it the one that sends reads
// together over the client's HTTP/2 connection, each on a stream of its
// own (none over HTTP/1.1, with a rate limit, or for what is not a read).
struct CurlTransports {
  Transport one;
  TogetherTransport together;
};
Result<CurlTransports> curlTransports(const ClientOptions& options);

}  // namespace sealkeep::vault::http
