#include "vault/http/client_setup.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/with_prefix.h"
#include "vault/http/srv.h"

namespace sealkeep::vault::http {
namespace {

// Zero means no limit; a year is as good as none and keeps the deadline
// arithmetic far from overflowing.
std::chrono::milliseconds certLoginTimeout(const std::optional<std::chrono::milliseconds>& configured) {
  const std::chrono::milliseconds noLimit = std::chrono::hours(24 * 365);
  if (!configured) return std::chrono::seconds(60);
  return configured->count() > 0 ? std::min(*configured, noLimit) : noLimit;
}

// The address the client of `setup` talks to.
Result<BaseAddress> clientAddress(const ClientSetup& setup, const Environment& env) {
  if (setup.kind != ClientKind::certLogin) return parseAddress(setup.address);
  SK_ASSIGN_OR_RETURN(BaseAddress base, parseAddress(env.agentAddress.empty() ? setup.address : env.agentAddress));
  // A port in the address wins over any SRV record; a failed lookup changes nothing.
  if (env.srvLookup && base.port.empty()) {
    if (auto target = lookupHttpSrv(base.host)) {
      base.host = target->host;
      base.port = std::to_string(target->port);
    }
  }
  return base;
}

}  // namespace

Result<ClientOptions> clientOptions(const ClientSetup& setup, const Environment& env) {
  ClientOptions options;
  SK_ASSIGN_OR_RETURN(options.base, clientAddress(setup, env));
  // Without TLS the token and every answer cross the network in the clear:
  // only this machine may be spoken to that way.
  if (options.base.scheme == "http" && options.base.socket.empty() && !isLoopbackHost(options.base.host)) {
    return fail("refusing plain http:// to " + options.base.host +
                ": only a loopback host (127.0.0.0/8, ::1, localhost) may be reached without TLS");
  }
  options.tls = env.tls;
  if (setup.anchors) options.tls.anchors = setup.anchors;
  if (setup.clientPair) {
    options.tls.clientPair = setup.clientPair;
    options.certificateNames = setup.certificateNames;
  }
  options.proxy = env.proxy;
  options.ns = env.ns;
  options.wrapTtl = env.wrapTtl;
  options.token = env.token;
  if (setup.kind == ClientKind::certLogin) {
    options.timeout = certLoginTimeout(env.clientTimeout);
    options.maxRetries = env.maxRetries.value_or(2);
    options.followRedirect = !env.disableRedirects;
    options.rateLimit = env.rateLimit;
  }
  options.headers = {{"X-Vault-Request", "true"}};
  if (!env.headers.empty()) {
    SK_ASSIGN_OR_RETURN(Headers extra, parseHeaders(env.headers));
    options.headers.insert(options.headers.end(), extra.begin(), extra.end());
  }
  return options;
}

Result<std::shared_ptr<const Environment>> sharedEnvironment() {
  // The prefix is the wording of Go Vault clients, kept as operators' scripts
  // and logs already know it.
  SK_ASSIGN_OR_RETURN(Environment env,
                      withPrefix("error encountered setting up default configuration: ", readEnvironment()));
  return std::make_shared<const Environment>(std::move(env));
}

Result<Client> buildClient(const ClientSetup& setup, const std::shared_ptr<const Environment>& given) {
  std::shared_ptr<const Environment> env = given;
  if (!env) {
    SK_ASSIGN_OR_RETURN(env, sharedEnvironment());
  }
  SK_ASSIGN_OR_RETURN(ClientOptions options, clientOptions(setup, *env));
  const bool unverified = options.tls.skipVerify;
  SK_ASSIGN_OR_RETURN(Client client, Client::open(std::move(options)));
  // Said once, where the run starts: the certificate-login client, built
  // later from the same environment, trusts any server as well.
  if (setup.kind == ClientKind::run && unverified) {
    logLine(
        "VAULT_SKIP_VERIFY is true: the server's certificate is not verified, neither by the run's client "
        "nor by the certificate-login client");
  }
  return client;
}

}  // namespace sealkeep::vault::http
