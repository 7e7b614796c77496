#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vault/records.h"

namespace sealkeep::vault {

// One Vault client: base address, TLS settings, time limit, token, fixed
// headers and the one kept-alive connection it reuses for every request.
struct Client;
struct ClientDeleter {
  void operator()(Client* client) const;
};
using ClientPtr = std::unique_ptr<Client, ClientDeleter>;

// The run's client for `baseUrl`, configured from the VAULT_* environment.
Result<ClientPtr> getVaultClient(std::string_view baseUrl);

// Every request built afterwards carries `token`; empty means no token.
void setToken(Client& client, std::string_view token);
std::string token(const Client& client);

// A root token of the run's own whose revocation failed: kept with the
// client, the one object that lives as long as the run, so that the run's
// end can try again (takeUnrevoked hands them over and forgets them).
void keepUnrevoked(Client& client, std::string_view token);
std::vector<std::string> takeUnrevoked(Client& client);

// The text form of the client's base address.
std::string address(const Client& client);

// What a read, list or write gives: a record, an error, both, or neither.
struct Answer {
  std::optional<VaultResponse> response;
  std::optional<Error> error;
};

Answer read(Client& client, std::string_view path);
Answer list(Client& client, std::string_view path);
Answer write(Client& client, std::string_view path, const JsonObject& data);

}  // namespace sealkeep::vault
