#include "vault/http/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/openssl_types.h"
#include "base/unique_fd.h"

namespace sealkeep::vault::http {
namespace {

using Clock = std::chrono::steady_clock;

const char* kDeadline = "context deadline exceeded";

// One attempt's outcome: an answer, or a transport failure (a refused
// client certificate among them).
struct Attempt {
  std::optional<HttpAnswer> answer;
  std::string location;  // the resolved Location of a redirect answer
  CURLcode code = CURLE_OK;
  std::string failure;
  std::optional<Clock::duration> retryAfter = std::nullopt;  // a 429's "Retry-After", in whole seconds
  std::optional<Error> refusal = std::nullopt;
};

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// "Put", "Get": the method as the transport's messages name it.
std::string methodWord(const std::string& method) {
  std::string word;
  for (char c : method) {
    word.push_back(word.empty() ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return word;
}

// `Get "url": ` before a transport failure.
std::string failurePrefix(const std::string& method, const std::string& url) {
  return methodWord(method) + " \"" + url + "\": ";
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

// The first header that cannot be sent, as the transport's message; "" when all can.
std::string headerFault(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderName(name)) {
      return failurePrefix(request.method, request.url) + "invalid header field name \"" + name + "\"";
    }
    if (!validHeaderValue(value)) {
      return failurePrefix(request.method, request.url) + "invalid header field value for \"" + name + "\"";
    }
  }
  return "";
}

// The header lines of one attempt.
Slist headerLines(const HttpRequest& request, const Target& target) {
  Slist lines;
  for (const auto& [name, value] : request.headers) append(lines, name + ": " + value);
  // No content type, and no waiting for a "100 Continue".
  append(lines, "Content-Type:");
  append(lines, "Expect:");
  if (!target.hostHeader.empty()) append(lines, target.hostHeader);
  return lines;
}

// Collects the answer body up to kMaxAnswerBody; past it the write fails,
// which makes curl abort the transfer.
struct BodySink {
  CURL* curl;
  std::string body;
  bool started = false;
  bool tooLarge = false;
};

constexpr size_t kDoublingLimit = size_t{1} << 20;

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t length = size * count;
  std::string& body = sink->body;
  if (!sink->started) {
    sink->started = true;
    // A declared length beyond the limit need not be waited for; one within
    // it is room taken once.
    curl_off_t declared = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(kMaxAnswerBody)) {
      sink->tooLarge = true;
      return 0;
    }
    if (declared > 0) body.reserve(static_cast<size_t>(declared));
  }
  if (length > kMaxAnswerBody - body.size()) {
    sink->tooLarge = true;
    return 0;
  }
  // Small bodies grow by doubling. A large one takes the limit at once: the
  // pages are only touched as the body fills them, and no copy of it ever
  // sits beside another.
  if (body.size() + length > body.capacity()) {
    const size_t wanted = std::max(2 * body.capacity(), body.size() + length);
    body.reserve(wanted <= kDoublingLimit ? wanted : kMaxAnswerBody);
  }
  body.append(data, length);
  return length;
}

// What the TLS messages of one attempt showed about the client
// certificate. curl's own text for a refused handshake depends on when the
// alert is read: "tlsv13 alert certificate required" while reading the
// answer, "SSL certificate verification failed" for an alert read inside
// the handshake, and nothing of the alert when the server's close resets
// the connection first ("getpeername() failed with errno 107", "Connection
// reset by peer"). OpenSSL's message callback sees the messages themselves.
struct HandshakeWatch {
  bool certificateRequested = false;
  // The server went on past its check of the client's certificate: its
  // Finished over TLS 1.2 (over TLS 1.3 it comes before that check), a
  // session ticket, or application data.
  bool serverAccepted = false;
  int alert = -1;  // the description of the server's first fatal alert
};

void watchMessage(int written, int version, int contentType, const void* data, size_t length, SSL* /*ssl*/, void* arg) {
  if (written != 0 || arg == nullptr || length == 0) return;
  auto* watch = static_cast<HandshakeWatch*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(data);
  switch (contentType) {
    case SSL3_RT_HANDSHAKE:
      if (bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) watch->certificateRequested = true;
      if (bytes[0] == SSL3_MT_NEWSESSION_TICKET || (bytes[0] == SSL3_MT_FINISHED && version != TLS1_3_VERSION)) {
        watch->serverAccepted = true;
      }
      break;
    case SSL3_RT_ALERT:
      if (length >= 2 && bytes[0] == SSL3_AL_FATAL && watch->alert < 0) watch->alert = bytes[1];
      break;
    case SSL3_RT_INNER_CONTENT_TYPE:
      if (bytes[0] == SSL3_RT_APPLICATION_DATA) watch->serverAccepted = true;
      break;
    default:
      break;
  }
}

// What curl's TLS-context hook works with: the watch of the attempt under
// way, and the client's anchors and pair, decoded once for the client's life.
struct ContextHook {
  HandshakeWatch watch;
  TlsSettings tls;
};

// The client certificate, its chain and its key on `ctx`; false when they
// do not take.
bool useClientPair(SSL_CTX* ctx, const ClientPair& pair) {
  if (SSL_CTX_use_certificate(ctx, pair.certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) {
    return false;
  }
  for (const X509Ptr& link : pair.chain) {
    if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) return false;
  }
  return true;
}

void addAnchors(SSL_CTX* ctx, const TrustAnchors& anchors) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& anchor : anchors.certificates) X509_STORE_add_cert(store, anchor.get());
  ERR_clear_error();  // an anchor given twice is refused the second time
}

// curl makes a TLS context for each new connection and hands it here
// before the handshake, its store empty when the client has anchors of its
// own (no file or directory was named to curl); a reused connection keeps
// what it got. The anchors and the pair go in as the objects they are,
// which nothing decodes again.
CURLcode prepareContext(CURL* /*curl*/, void* context, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  auto* hook = static_cast<ContextHook*>(data);
  SSL_CTX_set_msg_callback(ctx, watchMessage);
  SSL_CTX_set_msg_callback_arg(ctx, &hook->watch);
  if (hook->tls.anchors) addAnchors(ctx, *hook->tls.anchors);
  if (hook->tls.clientPair && !useClientPair(ctx, *hook->tls.clientPair)) {
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslFree<SSL_free>>;
using AddrInfoPtr = std::unique_ptr<addrinfo, OpensslFree<freeaddrinfo>>;

// A TCP connection to `host` (as a URL holds it) and `port`, its reads
// and writes limited to `limit` each.
UniqueFd connectTo(std::string host, const std::string& port, std::chrono::milliseconds limit) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  AddrInfoPtr addresses(found);
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  for (addrinfo* at = found; at; at = at->ai_next) {
    UniqueFd fd(socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    if (fd.get() < 0) continue;
    // Linux bounds connect() by the send limit too.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(fd.get(), at->ai_addr, at->ai_addrlen) == 0) return fd;
  }
  return {};
}

// A write to a connection the server reset would raise SIGPIPE, which
// OpenSSL's socket writes do not suppress: it is held back, and dropped,
// for the life of the value.
struct HoldBackSigpipe {
  sigset_t pipe{};
  sigset_t before{};
  bool wasPending = false;
  HoldBackSigpipe() {
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
  }
  ~HoldBackSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending && sigismember(&pending, SIGPIPE) == 1) {
      timespec none{};
      sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  HoldBackSigpipe(const HoldBackSigpipe&) = delete;
  HoldBackSigpipe& operator=(const HoldBackSigpipe&) = delete;
};

// The server's certificate checked as curl checks it: against the
// client's anchors (the system's when it has none) and for `name`.
bool verifyServer(SSL_CTX* ctx, SSL* ssl, const TlsSettings& tls, const std::string& name) {
  if (tls.skipVerify) return true;
  if (tls.anchors) {
    addAnchors(ctx, *tls.anchors);
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return false;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  const std::string host = name.starts_with('[') && name.ends_with(']') ? name.substr(1, name.size() - 2) : name;
  in6_addr literal{};
  const bool isAddress =
      inet_pton(AF_INET, host.c_str(), &literal) == 1 || inet_pton(AF_INET6, host.c_str(), &literal) == 1;
  if (isAddress) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// The server's verdict on the client certificate, asked once more in a
// handshake of this side's own that sends no request: its fatal alert, or
// -1 when it took the certificate, said nothing, or could not be asked
// (through a proxy or a socket).
int askForTheAlert(const ClientOptions& options, const std::string& url, std::chrono::milliseconds limit) {
  auto address = parseAddress(url);
  if (!address || address->scheme != "https" || !options.base.socket.empty() || !options.proxy.empty() ||
      (!isLoopbackHost(address->host) && !standardProxy(address->scheme).empty())) {
    return -1;
  }
  HoldBackSigpipe holdBack;
  UniqueFd fd = connectTo(address->host, address->port.empty() ? "443" : address->port, limit);
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (fd.get() < 0 || !ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      !options.tls.clientPair || !useClientPair(ctx.get(), *options.tls.clientPair)) {
    ERR_clear_error();
    return -1;
  }
  HandshakeWatch watch;
  SSL_CTX_set_msg_callback(ctx.get(), watchMessage);
  SSL_CTX_set_msg_callback_arg(ctx.get(), &watch);
  SslPtr ssl(SSL_new(ctx.get()));
  const std::string& name = options.tls.serverName.empty() ? address->host : options.tls.serverName;
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || !verifyServer(ctx.get(), ssl.get(), options.tls, name)) {
    ERR_clear_error();
    return -1;
  }
  // Over TLS 1.3 the verdict follows the handshake: a session ticket, or
  // the alert.
  if (SSL_connect(ssl.get()) == 1) {
    char byte = 0;
    SSL_read(ssl.get(), &byte, 1);
  }
  ERR_clear_error();
  return watch.serverAccepted ? -1 : watch.alert;
}

// The alerts by which a server refuses a client certificate, named as the
// TLS standard names them.
constexpr struct {
  int alert;
  const char* name;
  CertificateRefusal refusal;
} kRefusingAlerts[] = {
    {TLS13_AD_CERTIFICATE_REQUIRED, "certificate required", CertificateRefusal::required},
    {SSL_AD_UNKNOWN_CA, "unknown CA", CertificateRefusal::untrusted},
    {SSL_AD_CERTIFICATE_EXPIRED, "certificate expired", CertificateRefusal::expired},
    {SSL_AD_BAD_CERTIFICATE, "bad certificate", CertificateRefusal::rejected},
    {SSL_AD_UNSUPPORTED_CERTIFICATE, "unsupported certificate", CertificateRefusal::rejected},
    {SSL_AD_CERTIFICATE_REVOKED, "certificate revoked", CertificateRefusal::rejected},
    {SSL_AD_CERTIFICATE_UNKNOWN, "certificate unknown", CertificateRefusal::rejected},
    // A TLS 1.2 server's word for a missing certificate, or for one it
    // would not take; only right after it asked for one.
    {SSL_AD_HANDSHAKE_FAILURE, "handshake failure", CertificateRefusal::none},
};

// The refusal of the client certificate that a failed attempt's messages
// show; an error of that kind, or none when the failure is another.
std::optional<Error> refusalOf(CURL* curl, HandshakeWatch watch, CURLcode code, const ClientOptions& options,
                               const std::string& url, const std::string& prefix, std::chrono::milliseconds remaining) {
  const bool certificateGiven = options.tls.clientPair != nullptr;
  // A failure of this side's own checks (the server's certificate, the
  // time limit) is never the server's refusal.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
      return std::nullopt;
    case CURLE_PEER_FAILED_VERIFICATION:
      // curl's word for a "certificate expired" alert read in the handshake too.
      if (watch.alert < 0) return std::nullopt;
      break;
    default:
      break;
  }
  // A server that closes the connection at once after its alert may reset
  // it before the alert is read (curl then says "getpeername() failed" or
  // "Connection reset by peer"): the handshake reached the request for a
  // certificate, the server never took it, and the request never went out.
  long requestBytes = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
  const bool closedOnTheHandshake =
      watch.alert < 0 && watch.certificateRequested && !watch.serverAccepted && requestBytes == 0;
  if (closedOnTheHandshake && !certificateGiven) {
    return certificateRefusalError(prefix, CertificateRefusal::required, options.certificateNames,
                                   "connection closed right after the server asked for a client certificate");
  }
  // With a certificate given, what the server made of it is its alert:
  // asked for once more, so that the same refusal reads the same.
  if (closedOnTheHandshake && remaining.count() > 0) {
    watch.alert = askForTheAlert(options, url, std::min(remaining, std::chrono::milliseconds(5000)));
  }
  if (watch.alert >= 0) {
    for (const auto& entry : kRefusingAlerts) {
      if (entry.alert != watch.alert) continue;
      CertificateRefusal refusal = entry.refusal;
      if (entry.alert == SSL_AD_HANDSHAKE_FAILURE) {
        if (!watch.certificateRequested || watch.serverAccepted) return std::nullopt;
        refusal = certificateGiven ? CertificateRefusal::rejected : CertificateRefusal::required;
      }
      return certificateRefusalError(prefix, refusal, options.certificateNames,
                                     std::string("TLS alert \"") + entry.name + "\"");
    }
  }
  return std::nullopt;
}

// What the handle points into during one attempt; all of it must outlive
// the transfer.
struct AttemptBuffers {
  explicit AttemptBuffers(CURL* curl) : sink{curl, {}, false, false} {}
  Slist headers;
  Slist connectTo;
  BodySink sink;
  char errorText[CURL_ERROR_SIZE] = {0};
};

// Drops the handle's pointers into an attempt's buffers, which die with
// it, so that nothing (curl_easy_cleanup included) can reach them later.
void releaseAttemptBuffers(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
}

// releaseAttemptBuffers, however the attempt ends.
struct ReleaseAttemptBuffers {
  CURL* curl;
  ~ReleaseAttemptBuffers() { releaseAttemptBuffers(curl); }
};

// The anchors and the pair themselves go in through the TLS-context hook.
void setTls(CURL* curl, const TlsSettings& tls) {
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls.anchors) {
    // No file, no directory: curl then loads no anchor of the system's,
    // and the hook adds the client's.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (tls.skipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// The standard variables are applied here rather than by curl, which would
// also honour ALL_PROXY and proxy the local machine.
void setProxy(CURL* curl, const ClientOptions& options, const Target& target) {
  std::string proxy = options.proxy;
  std::string noProxy;
  if (proxy.empty() && !isLoopbackHost(target.host) && options.base.socket.empty()) {
    proxy = standardProxy(target.scheme);
    noProxy = standardNoProxy();
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // Never NULL: curl would then read NO_PROXY itself, and a proxy of the
  // Vault variables takes every request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  if (!options.base.socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, options.base.socket.c_str());
  }
}

// Points the freshly reset handle at one attempt of `request`.
void configure(CURL* curl, const ClientOptions& options, const HttpRequest& request, const Target& target,
               AttemptBuffers& buffers, ContextHook& hook, std::chrono::milliseconds remaining) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, buffers.errorText);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, buffers.headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffers.sink);
  if (!target.connectTo.empty()) {
    append(buffers.connectTo, target.connectTo);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, buffers.connectTo.get());
  }
  setTls(curl, options.tls);
  hook.watch = HandshakeWatch{};
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, prepareContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &hook);
  setProxy(curl, options, target);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
}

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

// The outcome of a finished transfer.
Attempt readAnswer(CURL* curl, CURLcode code, const HttpRequest& request, const std::string& url,
                   AttemptBuffers& buffers, const HandshakeWatch& watch, const ClientOptions& options,
                   std::chrono::milliseconds remaining) {
  Attempt attempt;
  if (buffers.sink.tooLarge) {
    attempt.code = CURLE_FILESIZE_EXCEEDED;
    attempt.failure =
        failurePrefix(request.method, url) + "answer body larger than " + std::to_string(kMaxAnswerBody) + " bytes";
    return attempt;
  }
  if (code != CURLE_OK) {
    attempt.code = code;
    attempt.refusal = refusalOf(curl, watch, code, options, url, failurePrefix(request.method, url), remaining);
    attempt.failure = code == CURLE_OPERATION_TIMEDOUT
                          ? kDeadline
                          : failurePrefix(request.method, url) +
                                (buffers.errorText[0] ? buffers.errorText : curl_easy_strerror(code));
    return attempt;
  }
  HttpAnswer answer;
  answer.url = url;
  answer.body = std::move(buffers.sink.body);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_header* ns = nullptr;
  if (curl_easy_header(curl, "X-Vault-Namespace", 0, CURLH_HEADER, -1, &ns) == CURLHE_OK && ns) {
    answer.ns = ns->value;
  }
  if (answer.status >= 300 && answer.status <= 399) attempt.location = redirectLocation(curl, url);
  curl_header* retryAfter = nullptr;
  if (answer.status == 429 && curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK &&
      retryAfter) {
    // Whole seconds only; a date form is taken as no advice.
    char* end = nullptr;
    const long seconds = std::strtol(retryAfter->value, &end, 10);
    if (end != retryAfter->value && *end == '\0' && seconds >= 0) {
      attempt.retryAfter = std::chrono::seconds(std::min(seconds, 60L));
    }
  }
  attempt.answer = std::move(answer);
  return attempt;
}

bool answered429(const Attempt& attempt) { return attempt.answer && attempt.answer->status == 429; }

// Whether the 429 `attempt` got is the server's rate limit, to wait out.
bool rateLimited(const HttpRequest& request, const Attempt& attempt) {
  return !request.rateLimitTest || request.rateLimitTest(*attempt.answer);
}

bool retryable(const Attempt& attempt) {
  // The same certificate meets the same refusal.
  if (attempt.refusal) return false;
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
    case CURLE_FILESIZE_EXCEEDED:  // the server answered; another try would read as much
      return false;
    default:
      return true;
  }
}

// The retry waits: n × (1 s + a random share of 0.5 s).
Clock::duration retryWait(int n) {
  std::random_device random;
  std::uniform_real_distribution<double> share(0.0, 0.5);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * (1.0 + share(random))));
}

// Why a redirect to `location` is not followed; "" when it is.
std::string redirectRefusal(const std::string& from, const std::string& location) {
  auto origin = parseAddress(from);
  auto target = parseAddress(location);
  bool toHttps = target && target->scheme == "https";
  if (origin && origin->scheme == "https" && !toHttps) return "redirect would cause protocol downgrade";
  // The same rule as for the client's own address.
  if (target && target->scheme == "http" && target->socket.empty() && !isLoopbackHost(target->host)) {
    return "redirect to plain http:// on " + target->host +
           " refused: only a loopback host may be reached "
           "without TLS";
  }
  return "";
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// A handle of the session, with what its TLS-context hook works with.
struct Handle {
  std::unique_ptr<ContextHook> hook;
  std::unique_ptr<CURL, CurlCleanup> curl;
};

// The handles of one round of transfers, attached to the session's multi
// handle for the life of the value.
class Attached {
 public:
  Attached(CURLM* multi, std::vector<CURL*> handles) : multi_(multi), handles_(std::move(handles)) {
    for (CURL* curl : handles_) curl_multi_add_handle(multi_, curl);
  }
  ~Attached() {
    for (CURL* curl : handles_) curl_multi_remove_handle(multi_, curl);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  // Runs every transfer to its end; each one's own time limit bounds it.
  std::vector<CURLcode> perform() {
    std::vector<CURLcode> codes(handles_.size(), CURLE_FAILED_INIT);
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
      if (running > 0 && curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto at = std::find(handles_.begin(), handles_.end(), message->easy_handle);
      if (at != handles_.end()) codes[static_cast<size_t>(at - handles_.begin())] = message->data.result;
    }
    return codes;
  }

 private:
  CURLM* multi_;
  std::vector<CURL*> handles_;
};

// One client's handles, kept for the client's life so that the connection
// stays alive, with the options they were made for and the rate limit's
// state. Every transfer goes through the one multi handle, which holds the
// connections: requests sent together share the client's connection.
class Session {
 public:
  Session(CURL* curl, CURLM* multi, ClientOptions options) : multi_(multi), options_(std::move(options)) {
    handles_.push_back(
        Handle{std::make_unique<ContextHook>(ContextHook{{}, options_.tls}), std::unique_ptr<CURL, CurlCleanup>(curl)});
    if (options_.rateLimit) rateTokens_ = std::max(options_.rateLimit->burst, 1);
    rateUpdated_ = Clock::now();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // The handles go before the multi handle, whose connections point at
    // their hooks until it is cleaned up, and the hooks last.
    std::vector<std::unique_ptr<ContextHook>> hooks;
    for (Handle& handle : handles_) {
      handle.curl.reset();
      hooks.push_back(std::move(handle.hook));
    }
    multi_.reset();
  }

  Result<HttpAnswer> send(const HttpRequest& request) {
    auto deadline = Clock::now() + request.timeLimit;
    if (std::string fault = headerFault(request); !fault.empty()) return fail(fault);
    SK_ASSIGN_OR_RETURN(auto&& first, attempts(request, request.url, deadline));
    return follow(request, std::move(first), deadline);
  }

  // Reads over an HTTP/2 connection go out at once, each on a stream of
  // the one connection; their first attempts are made together, whatever
  // else each needs (retries, a redirect) follows as send() does it, and a
  // first attempt that brought no answer is made again by send(). Without
  // HTTP/2 (the connection of the last answer was HTTP/1.1), with a rate
  // limit to keep, or for a request that is not a read, nothing is sent.
  std::vector<Result<HttpAnswer>> sendTogether(std::span<const HttpRequest> requests) {
    std::vector<Result<HttpAnswer>> results;
    bool together = http2_ && requests.size() > 1 && !options_.rateLimit;
    for (const HttpRequest& request : requests) together = together && request.method == "GET" && !request.body;
    if (!together) return results;
    results.reserve(requests.size());
    const size_t count = requests.size();
    while (handles_.size() < count) {
      CURL* curl = curl_easy_init();
      if (!curl) break;
      handles_.push_back(Handle{std::make_unique<ContextHook>(ContextHook{{}, options_.tls}),
                                std::unique_ptr<CURL, CurlCleanup>(curl)});
    }
    std::vector<Clock::time_point> deadlines;
    std::vector<std::optional<Attempt>> firsts(count);
    {
      std::vector<std::unique_ptr<AttemptBuffers>> buffers;
      std::vector<CURL*> curls;
      bool ready = handles_.size() >= count;
      for (size_t i = 0; ready && i < count; ++i) {
        const HttpRequest& request = requests[i];
        deadlines.push_back(Clock::now() + request.timeLimit);
        if (!headerFault(request).empty()) ready = false;
      }
      if (ready) {
        for (size_t i = 0; i < count; ++i) {
          CURL* curl = handles_[i].curl.get();
          Target target = targetFor(requests[i].url, options_.tls.serverName);
          buffers.push_back(std::make_unique<AttemptBuffers>(curl));
          buffers.back()->headers = headerLines(requests[i], target);
          configure(curl, options_, requests[i], target, *buffers.back(), *handles_[i].hook,
                    remainingUntil(deadlines[i]));
          // No CURLOPT_PIPEWAIT: the connection is known to multiplex, and
          // with it curl 7.88 holds the second stream back until the first
          // is answered.
          curls.push_back(curl);
        }
        Attached attached(multi_.get(), curls);
        std::vector<CURLcode> codes = attached.perform();
        for (size_t i = 0; i < count; ++i) {
          if (codes[i] != CURLE_OK || buffers[i]->sink.tooLarge) continue;
          firsts[i] = readAnswer(curls[i], codes[i], requests[i], requests[i].url, *buffers[i], handles_[i].hook->watch,
                                 options_, remainingUntil(deadlines[i]));
        }
      }
      // Nothing of the handles points into the buffers once they go.
      for (CURL* curl : curls) releaseAttemptBuffers(curl);
    }
    for (size_t i = 0; i < count; ++i) {
      if (!firsts[i] || !firsts[i]->answer) {
        results.push_back(send(requests[i]));
        continue;
      }
      Result<Attempt> first = attempts(requests[i], requests[i].url, deadlines[i], std::move(*firsts[i]));
      results.push_back(first ? follow(requests[i], std::move(*first), deadlines[i])
                              : Result<HttpAnswer>(std::unexpected(std::move(first).error())));
    }
    return results;
  }

 private:
  static std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }

  // A first answer, and the redirect it may ask for.
  Result<HttpAnswer> follow(const HttpRequest& request, Attempt first, Clock::time_point deadline) {
    long status = first.answer->status;
    bool redirect = status == 301 || status == 302 || status == 307;
    if (!redirect || !options_.followRedirect || first.location.empty()) return std::move(*first.answer);
    if (std::string refusal = redirectRefusal(request.url, first.location); !refusal.empty()) return fail(refusal);
    SK_ASSIGN_OR_RETURN(auto&& second, attempts(request, first.location, deadline));
    return std::move(*second.answer);
  }

  Attempt attemptOnce(const HttpRequest& request, const std::string& url, Clock::time_point deadline) {
    auto remaining = remainingUntil(deadline);
    if (remaining.count() <= 0) return Attempt{std::nullopt, "", CURLE_OPERATION_TIMEDOUT, kDeadline, std::nullopt};
    Handle& handle = handles_.front();
    CURL* curl = handle.curl.get();
    Target target = targetFor(url, options_.tls.serverName);
    AttemptBuffers buffers(curl);
    buffers.headers = headerLines(request, target);
    // Declared after the buffers, so it runs first.
    ReleaseAttemptBuffers release{curl};
    configure(curl, options_, request, target, buffers, *handle.hook, remaining);
    Attached attached(multi_.get(), {curl});
    CURLcode code = attached.perform().front();
    long version = 0;
    if (code == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
      http2_ = version == CURL_HTTP_VERSION_2_0;
    }
    return readAnswer(curl, code, request, url, buffers, handle.hook->watch, options_, remainingUntil(deadline));
  }

  // Waits for the rate limit; false when the wait would pass the deadline.
  bool takeRateToken(Clock::time_point deadline) {
    if (!options_.rateLimit) return true;
    const RateLimit& limit = *options_.rateLimit;
    double burst = std::max(limit.burst, 1);
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - rateUpdated_).count();
    rateTokens_ = std::min(burst, rateTokens_ + elapsed * limit.rate);
    rateUpdated_ = now;
    if (rateTokens_ < 1) {
      if (limit.rate <= 0) return false;
      auto wait =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - rateTokens_) / limit.rate));
      if (now + wait > deadline) return false;
      std::this_thread::sleep_for(wait);
      rateTokens_ = 1;
      rateUpdated_ = Clock::now();
    }
    rateTokens_ -= 1;
    return true;
  }

  // The attempts at `url` until one is final; `made` is a first one made
  // already.
  Result<Attempt> attempts(const HttpRequest& request, const std::string& url, Clock::time_point deadline,
                           std::optional<Attempt> made = std::nullopt) {
    Attempt last;
    int retries = 0;           // of other failures, as many as the options allow
    int rateLimitedTries = 0;  // answers 429 so far
    Clock::duration rateLimitedWait{};
    for (;;) {
      if (made) {
        last = std::move(*made);
        made.reset();
      } else {
        if (!takeRateToken(deadline)) return fail(kDeadline, ErrorKind::transport);
        last = attemptOnce(request, url, deadline);
      }
      if (!retryable(last)) break;
      Clock::duration wait{};
      if (answered429(last)) {
        // Waited out by every client, the run's too, which retries nothing
        // else: the server did not act on the request and says how long to
        // wait. Within bounds, though: once they are spent, or the request's
        // time limit would pass, the 429 answer stands.
        if (!rateLimited(request, last) || ++rateLimitedTries >= kRateLimitedTries) break;
        wait = std::max(retryWait(rateLimitedTries), last.retryAfter.value_or(Clock::duration{}));
        if (rateLimitedWait + wait > kRateLimitedWait || Clock::now() + wait > deadline) break;
        rateLimitedWait += wait;
      } else {
        if (retries >= options_.maxRetries) break;
        wait = retryWait(++retries);
        if (Clock::now() + wait > deadline) return fail(kDeadline, ErrorKind::transport);
      }
      std::this_thread::sleep_for(wait);
    }
    if (last.refusal) return std::unexpected(std::move(*last.refusal));
    if (!last.answer) return fail(last.failure, ErrorKind::transport);
    return last;
  }

  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::vector<Handle> handles_;  // the first for requests sent alone
  ClientOptions options_;
  bool http2_ = false;  // the last answer came over HTTP/2
  // Tokens left and when they were last topped up.
  double rateTokens_ = 0;
  Clock::time_point rateUpdated_{};
};

}  // namespace

Result<CurlTransports> curlTransports(const ClientOptions& options) {
  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!curl || !multi) {
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
    return fail("failed to initialise the HTTP client");
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  auto session = std::make_shared<Session>(curl, multi, options);
  return CurlTransports{
      .one = [session](const HttpRequest& request) { return session->send(request); },
      .together = [session](std::span<const HttpRequest> requests) { return session->sendTogether(requests); }};
}

Result<Transport> curlTransport(const ClientOptions& options) {
  SK_ASSIGN_OR_RETURN(CurlTransports transports, curlTransports(options));
  return std::move(transports.one);
}

}  // namespace sealkeep::vault::http
