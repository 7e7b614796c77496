#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vault/http/client.h"
#include "vault/http/environment.h"
#include "vault/records.h"

namespace sealkeep::vault {

// The client the layers above hold for a run: the one door to the server
// (vault/http). Server operations take it; only this layer looks inside.
// The environment it was made from is read once per run and kept, for the
// certificate-login client to be made from too; none for a client made
// some other way (tests), whose certificate-login client reads it anew.
struct Client {
  explicit Client(vault::http::Client door, std::shared_ptr<const vault::http::Environment> env = nullptr)
      : http(std::move(door)), environment(std::move(env)) {}

  vault::http::Client http;
  std::shared_ptr<const vault::http::Environment> environment;
};

// The token a request is sent with; empty sends none. Whoever holds one
// passes it to each request: the client keeps none. Its text never reaches a
// log line or an error.
struct Token {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const Token&, const Token&) = default;
};

// The run's client for `baseUrl`, configured from the VAULT_* environment.
Result<Client> getVaultClient(std::string_view baseUrl);

// A client with the options of `client` (the environment it was made from)
// aimed at `address`: another node of the server's cluster, as sys/leader
// names it.
Result<Client> otherNodeClient(const Client& client, std::string_view address);

// The token the environment gave the client (VAULT_TOKEN); empty when none.
Token environmentToken(const Client& client);

// The text form of the client's base address.
std::string address(const Client& client);

// The namespace a request goes to. The application's objects (its auth
// method, their configuration, policy and role, the engine, the login and
// the application's own requests) live in the one the client was given
// (VAULT_NAMESPACE, none by default). The server's own endpoints and the
// run's own root tokens live in the root namespace: they are made there,
// and their token store is there, though the server lets them act inside
// any namespace.
enum class Namespace { configured, root };

// What a read, list or write gives: a record, no record (an empty body, or
// a path with nothing at it), or the error. A 404 to a write that still
// carried warnings is the error alone: nobody acts on a record beside an
// error.
using Answer = Result<std::optional<VaultResponse>>;

// Each warning a successful answer carries is logged, cut like any outside
// text, with the path it came from.
//
// A request into a namespace the server does not have (404 "namespace not
// found") ends the run, with a line naming the namespace.
Answer read(Client& client, const Token& token, std::string_view path, Namespace ns = Namespace::configured);
Answer list(Client& client, const Token& token, std::string_view path, Namespace ns = Namespace::configured);
Answer write(Client& client, const Token& token, std::string_view path, const JsonObject& data,
             Namespace ns = Namespace::configured);

// A read of the configured namespace, sent or still to send.
struct SentRead {
  std::string path;
  Token token;
  std::optional<Result<http::HttpAnswer>> sent;
};

// Reads of `paths`, sent together at once over an HTTP/2 connection; else
// none is sent yet, and each goes when its answer is taken. The requests
// are those of read(), each with its time limit, retries and redirect.
std::vector<SentRead> sendReads(Client& client, const Token& token, std::vector<std::string> paths);

// What read() gives for `read`: sent now unless it was already, decoded,
// and its warnings logged.
Answer answerOf(Client& client, SentRead& read);

}  // namespace sealkeep::vault
