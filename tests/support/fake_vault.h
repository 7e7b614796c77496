#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/client.h"
#include "vault/http/client_options.h"
#include "vault/http/transport.h"

namespace sealkeep::testing {

// An in-process stand-in for the server: a client made from it has its
// requests answered from a script, with no network and no process, and
// every request is kept in a journal.
class FakeVault {
 public:
  // The address its clients are made for; nothing listens there.
  static constexpr std::string_view kAddress = "http://127.0.0.1:8200";

  // One request as the client sent it.
  struct Seen {
    std::string method;
    std::string path;   // the URL path as sent, "/v1/sys/health"
    std::string query;  // "" or the raw query, "list=true"
    std::string url;
    vault::http::Headers headers;
    std::optional<std::string> body;

    // The value of header `name` (any case); "" when it was not sent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
  };

  FakeVault() = default;
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  // The next request for `method` and `path` gets `status` and `body` (and
  // `ns` as its "X-Vault-Namespace"). Answers for the same request are
  // given in the order they were scripted, each once.
  void answer(std::string method, std::string path, long status, std::string body = "", std::string ns = "");
  // The next request for `method` and `path` fails as a lost connection
  // does: ErrorKind::transport with `message`.
  void failWith(std::string method, std::string path, std::string message);

  // An answer made from the request itself, for servers whose answer
  // depends on what was sent (a one-time password, a key share).
  struct Reply {
    long status = 200;
    std::string body;
    std::string ns;
  };
  using Responder = std::function<Reply(const Seen&)>;
  // The next request for `method` and `path` is answered by `responder`.
  void respond(std::string method, std::string path, Responder responder);
  // Every request for `method` and `path` that nothing scripted once is
  // waiting for is answered by `responder`, as often as it comes.
  void respondAlways(std::string method, std::string path, Responder responder);

  // A transport that answers from this script; the fake must outlive it.
  // A request nothing was scripted for fails, naming its method and path.
  vault::http::Transport transport();

  // A client of this fake, made as the run's client is made from an empty
  // environment, carrying `token`.
  vault::Client client(std::string_view token = "");
  // The same with options of the test's own; `options.base` is ignored.
  vault::Client client(vault::http::ClientOptions options);

  const std::vector<Seen>& journal() const { return journal_; }
  // "METHOD path" of every scripted answer no request has taken.
  std::vector<std::string> unused() const;

 private:
  struct Scripted {
    std::string method;
    std::string path;
    Responder responder;  // none: a transport failure
    std::string failure;
  };

  Result<vault::http::HttpAnswer> serve(const vault::http::HttpRequest& request);

  std::deque<Scripted> script_;
  std::vector<Scripted> standing_;
  std::vector<Seen> journal_;
};

}  // namespace sealkeep::testing
