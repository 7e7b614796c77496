#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "vault/http/client.h"
#include "vault/http/client_options.h"
#include "vault/http/environment.h"

namespace sealkeep::vault::http {

// The clients of a run. The certificate-login client differs from the
// run's client in its address (VAULT_AGENT_ADDR, SRV lookup), time limit,
// retries, redirects, rate limit and trust anchors; everything else comes
// from the environment alike. A client of another node of the server's
// cluster (the active node a standby names) is the run's client at that
// node's address.
enum class ClientKind { run, certLogin, otherNode };

// What the caller fixes; the environment gives the rest.
struct ClientSetup {
  ClientKind kind = ClientKind::run;
  std::string address;
  // The certificate login's own anchors and client certificate, which
  // replace whatever the environment names.
  SharedAnchors anchors = nullptr;
  SharedPair clientPair = nullptr;
  // The files those came from, for the words of a refused handshake.
  CertificateNames certificateNames = {};
};

// The options of the client `setup` describes, filled from `env`. The
// error is the address's (unparsable, or plain http:// to a host that is
// not this machine) or that of VAULT_HEADERS, in that order.
Result<ClientOptions> clientOptions(const ClientSetup& setup, const Environment& env);

// The environment as readEnvironment reads it, once per run, with an
// error prefixed "error encountered setting up default configuration: ".
Result<std::shared_ptr<const Environment>> sharedEnvironment();

// Makes the client `setup` describes from `env`, the environment read once
// for the run (read here when null: an environment fault comes first). The
// run's client says in the log when the server's certificate goes
// unverified.
Result<Client> buildClient(const ClientSetup& setup, const std::shared_ptr<const Environment>& env = nullptr);

}  // namespace sealkeep::vault::http
