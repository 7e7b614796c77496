#include "vault/transport.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

namespace sealkeep::vault {
namespace {

const char* kDeadline = "context deadline exceeded";

// One attempt's outcome: an answer, or a transport failure.
struct Attempt {
  std::optional<HttpAnswer> answer;
  std::string location;  // the resolved Location of a redirect answer
  CURLcode code = CURLE_OK;
  std::string failure;
};

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// "Put", "Get": the method as the transport's messages name it.
std::string methodWord(const std::string& method) {
  std::string word;
  for (char c : method) {
    word.push_back(word.empty() ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return word;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

bool isHttps(const std::string& url) {
  auto parsed = parseAddress(url);
  return parsed && parsed->scheme == "https";
}

// Where the request goes when the TLS name differs from the URL host: the
// URL names the TLS host (SNI and verification), the connection goes to the
// real host and the Host header keeps the real one.
struct Target {
  std::string url;
  std::string connectTo;
  std::string hostHeader;
  std::string host;
  std::string scheme;
};

Target targetFor(const std::string& url, const std::string& serverName) {
  Target target{url, "", "", "", ""};
  auto parsed = parseAddress(url);
  if (!parsed) return target;
  target.host = parsed->host;
  target.scheme = parsed->scheme;
  if (serverName.empty()) return target;
  std::string port = parsed->port;
  if (port.empty()) port = parsed->scheme == "http" ? "80" : "443";
  target.hostHeader = "Host: " + parsed->host + (parsed->port.empty() ? "" : ":" + parsed->port);
  target.connectTo = "::" + parsed->host + ":" + port;
  target.url = replaceHost(url, serverName);
  return target;
}

// An RFC 7230 token: what a header name may be.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c >= 0x80) return false;
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A line break would end the header early and let the rest pose as another.
bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The first header that `request` would carry (the client's fixed ones
// included) and that cannot be sent, as the transport's message; "" when
// all can.
std::string headerFault(const Client& client, const HttpRequest& request) {
  std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
  for (const auto* list : {&client.options.headers, &request.headers}) {
    for (const auto& [name, value] : *list) {
      if (!validHeaderName(name)) return prefix + "invalid header field name \"" + name + "\"";
      if (!validHeaderValue(value)) return prefix + "invalid header field value for \"" + name + "\"";
    }
  }
  return "";
}

// Drops the handle's pointers into this attempt's buffers, which die with
// it, so that nothing (curl_easy_cleanup included) can reach them later.
struct ReleaseAttemptBuffers {
  CURL* curl;
  ~ReleaseAttemptBuffers() {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  }
};

// The Location of the last answer resolved against `url`, the URL that was
// asked for: curl itself would resolve it against the URL it was given,
// whose host is the TLS name when that differs.
std::string redirectLocation(CURL* curl, const std::string& url) {
  curl_header* location = nullptr;
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK || !location ||
      !location->value || !*location->value) {
    return "";
  }
  return resolveReference(url, location->value);
}

void setTls(CURL* curl, const TlsSettings& tls) {
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls.caPem) {
    // The blob replaces the CA file, but the default CA directory would
    // still be trusted unless it is switched off too.
    curl_blob blob{const_cast<char*>(tls.caPem->data()), tls.caPem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!tls.clientCertPem.empty()) {
    curl_blob cert{const_cast<char*>(tls.clientCertPem.data()), tls.clientCertPem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.clientKeyPem.data()), tls.clientKeyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
  }
  if (tls.skipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

Attempt attemptOnce(Client& client, const HttpRequest& request, const std::string& url,
                    Clock::time_point deadline) {
  Attempt attempt;
  const ClientOptions& options = client.options;
  std::string prefix = methodWord(request.method) + " \"" + url + "\": ";

  Slist headers;
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto* list : {&options.headers, &request.headers}) {
    for (const auto& [name, value] : *list) addHeader(name + ": " + value);
  }
  // No content type, and no waiting for a "100 Continue".
  addHeader("Content-Type:");
  addHeader("Expect:");

  Target target = targetFor(url, options.tls.serverName);
  if (!target.hostHeader.empty()) addHeader(target.hostHeader);

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    attempt.code = CURLE_OPERATION_TIMEDOUT;
    attempt.failure = kDeadline;
    return attempt;
  }

  CURL* curl = client.curl;
  curl_easy_reset(curl);
  char errorText[CURL_ERROR_SIZE] = {0};
  std::string body;
  Slist connectTo;
  // Declared after everything the handle points into, so it runs first.
  ReleaseAttemptBuffers release{curl};
  curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!target.connectTo.empty()) {
    connectTo.reset(curl_slist_append(nullptr, target.connectTo.c_str()));
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
  }
  setTls(curl, options.tls);
  // The standard variables are applied here rather than by curl, which would
  // also honour ALL_PROXY and proxy the local machine.
  std::string proxy = options.proxy;
  std::string noProxy;
  if (proxy.empty() && !isLoopback(target.host) && options.base.socket.empty()) {
    proxy = standardProxy(target.scheme);
    noProxy = standardNoProxy();
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (!options.base.socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, options.base.socket.c_str());
  }
  // Never NULL: curl would then read NO_PROXY itself, and a proxy of the
  // Vault variables takes every request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    attempt.code = code;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      attempt.failure = kDeadline;
    } else {
      attempt.failure = prefix + (errorText[0] ? errorText : curl_easy_strerror(code));
    }
    return attempt;
  }
  HttpAnswer answer;
  answer.url = url;
  answer.body = std::move(body);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_header* ns = nullptr;
  if (curl_easy_header(curl, "X-Vault-Namespace", 0, CURLH_HEADER, -1, &ns) == CURLHE_OK && ns) {
    answer.ns = ns->value;
  }
  if (answer.status >= 300 && answer.status <= 399) attempt.location = redirectLocation(curl, url);
  attempt.answer = std::move(answer);
  return attempt;
}

bool retryable(const Attempt& attempt) {
  if (attempt.answer) {
    long status = attempt.answer->status;
    return status == 412 || status == 429 || (status >= 500 && status <= 599 && status != 501);
  }
  switch (attempt.code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return false;
    default:
      return true;
  }
}

// Waits for the rate limit; false when the wait would pass the deadline.
bool takeRateToken(Client& client, Clock::time_point deadline) {
  if (!client.options.rateLimit) return true;
  const RateLimit& limit = *client.options.rateLimit;
  double burst = std::max(limit.burst, 1);
  auto now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - client.rateUpdated).count();
  client.rateTokens = std::min(burst, client.rateTokens + elapsed * limit.rate);
  client.rateUpdated = now;
  if (client.rateTokens < 1) {
    if (limit.rate <= 0) return false;
    auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((1 - client.rateTokens) / limit.rate));
    if (now + wait > deadline) return false;
    std::this_thread::sleep_for(wait);
    client.rateTokens = 1;
    client.rateUpdated = Clock::now();
  }
  client.rateTokens -= 1;
  return true;
}

// The retry waits: n × (1 s + a random share of 0.5 s).
Clock::duration retryWait(int n) {
  std::random_device random;
  std::uniform_real_distribution<double> share(0.0, 0.5);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * (1.0 + share(random))));
}

Result<Attempt> attempts(Client& client, const HttpRequest& request, const std::string& url,
                         Clock::time_point deadline) {
  Attempt last;
  for (int n = 0; n <= client.options.maxRetries; ++n) {
    if (n > 0) {
      auto wait = retryWait(n);
      if (Clock::now() + wait > deadline) return fail(kDeadline);
      std::this_thread::sleep_for(wait);
    }
    if (!takeRateToken(client, deadline)) return fail(kDeadline);
    last = attemptOnce(client, request, url, deadline);
    if (!retryable(last)) break;
  }
  if (!last.answer) return fail(last.failure);
  return last;
}

}  // namespace

Result<HttpAnswer> send(Client& client, const HttpRequest& request) {
  auto deadline = Clock::now() + client.options.timeout;
  if (std::string fault = headerFault(client, request); !fault.empty()) return fail(fault);
  auto first = attempts(client, request, request.url, deadline);
  if (!first) return std::unexpected(first.error());
  long status = first->answer->status;
  bool redirect = status == 301 || status == 302 || status == 307;
  if (!redirect || !client.options.followRedirect || first->location.empty()) {
    return std::move(*first->answer);
  }
  if (isHttps(request.url) && !isHttps(first->location)) {
    return fail("redirect would cause protocol downgrade");
  }
  auto second = attempts(client, request, first->location, deadline);
  if (!second) return std::unexpected(second.error());
  return std::move(*second->answer);
}

}  // namespace sealkeep::vault
