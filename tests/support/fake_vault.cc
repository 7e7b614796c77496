/*
 * Answers a client's HTTP requests in process, from test-scripted replies. Each request goes
 * through serve: its URL is split into path and query and recorded in the journal. It is then
 * matched on method and path, ignoring the query, first against the one-shot script in order and
 * then against the standing responders. A request that matches neither fails as a transport error.
 * The transport and clients handed out capture this object, so it must outlive them.
 */
#include "tests/support/fake_vault.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "vault/http/request.h"

namespace sealkeep::testing {
namespace {

// Case-insensitive equality; strings of different lengths never match.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The path and the query of an absolute URL, as sent.
std::pair<std::string, std::string> pathAndQuery(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return {"/", ""};
  std::string_view rest = url.substr(start);
  size_t question = rest.find('?');
  if (question == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, question)), std::string(rest.substr(question + 1))};
}

}  // namespace

// The first header matching in any case wins; a header sent twice shows only its first value.
std::string FakeVault::Seen::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

bool FakeVault::Seen::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return sameName(entry.first, name); });
}

void FakeVault::answer(std::string method, std::string path, long status, std::string body, std::string ns) {
  Reply reply{status, std::move(body), std::move(ns)};
  // A fixed reply shares the one-shot queue with respond and failWith, so their order among
  // themselves is kept.
  respond(std::move(method), std::move(path), [reply = std::move(reply)](const Seen&) { return reply; });
}

void FakeVault::failWith(std::string method, std::string path, std::string message) {
  // An empty responder is how serve recognises a scripted failure.
  script_.push_back({std::move(method), std::move(path), nullptr, std::move(message)});
}

void FakeVault::respond(std::string method, std::string path, Responder responder) {
  script_.push_back({std::move(method), std::move(path), std::move(responder), ""});
}

void FakeVault::respondAlways(std::string method, std::string path, Responder responder) {
  standing_.push_back({std::move(method), std::move(path), std::move(responder), ""});
}

vault::http::Transport FakeVault::transport() {
  return [this](const vault::http::HttpRequest& request) { return serve(request); };
}

vault::Client FakeVault::client(std::string_view token) {
  vault::http::ClientOptions options;
  options.headers = {{"X-Vault-Request", "true"}};
  options.token = std::string(token);
  return client(std::move(options));
}

vault::Client FakeVault::client(vault::http::ClientOptions options) {
  // The base always becomes kAddress, overriding whatever the caller set.
  options.base = *vault::http::parseAddress(kAddress);
  return vault::Client(vault::http::Client(std::move(options), transport()));
}

std::vector<std::string> FakeVault::unused() const {
  std::vector<std::string> left;
  for (const Scripted& entry : script_) left.push_back(entry.method + " " + entry.path);
  return left;
}

Result<vault::http::HttpAnswer> FakeVault::serve(const vault::http::HttpRequest& request) {
  auto [path, query] = pathAndQuery(request.url);
  journal_.push_back({request.method, path, query, request.url, request.headers, request.body});
  // A copy: a responder may send through this fake, which grows the journal.
  const Seen seen = journal_.back();
  auto matches = [&](const Scripted& entry) { return entry.method == request.method && entry.path == path; };
  Responder responder;
  // The entry is removed before its responder runs, so a responder that sends a nested request
  // cannot take its own entry again.
  if (auto next = std::find_if(script_.begin(), script_.end(), matches); next != script_.end()) {
    Scripted taken = std::move(*next);
    script_.erase(next);
    if (!taken.responder) return fail(taken.failure, ErrorKind::transport);
    responder = std::move(taken.responder);
  } else if (auto standing = std::find_if(standing_.begin(), standing_.end(), matches); standing != standing_.end()) {
    // Standing responders are copied and kept, answering any number of requests.
    responder = standing->responder;
  } else {
    return fail("no answer scripted for " + request.method + " " + path, ErrorKind::transport);
  }
  Reply reply = responder(seen);
  return vault::http::HttpAnswer{reply.status, std::move(reply.body), std::move(reply.ns), request.url};
}

}  // namespace sealkeep::testing
