#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "vault/http/client.h"
#include "vault/records.h"

namespace sealkeep::vault {

// The client the layers above hold for a run: the one door to the server
// (vault/http). Server operations take it; only this layer looks inside.
struct Client {
  explicit Client(vault::http::Client door) : http(std::move(door)) {}

  vault::http::Client http;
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

// The token the environment gave the client (VAULT_TOKEN); empty when none.
Token environmentToken(const Client& client);

// The text form of the client's base address.
std::string address(const Client& client);

// What a read, list or write gives: a record, no record (an empty body, or
// a path with nothing at it), or the error. A 404 to a write that still
// carried warnings is the error alone: nobody acts on a record beside an
// error.
using Answer = Result<std::optional<VaultResponse>>;

// Each warning a successful answer carries is logged, cut like any outside
// text, with the path it came from.
Answer read(Client& client, const Token& token, std::string_view path);
Answer list(Client& client, const Token& token, std::string_view path);
Answer write(Client& client, const Token& token, std::string_view path, const JsonObject& data);

}  // namespace sealkeep::vault
