#include "hashi_setup/sequence.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "hashi_setup/options.h"
#include "hashi_setup/run_mode.h"
#include "hashi_setup/run_request.h"
#include "hashi_setup/settings.h"
#include "seal/init_unseal.h"
#include "vault/client.h"
#include "vault/sys.h"

namespace sealkeep {
namespace {

// Seal branch 1: the server was never initialised. A failure has been
// logged where it happened; the run then ends with status 1, so that the
// deployment sees it and runs the tool again.
Result<void> initialiseServer(vault::Client& client) {
  return seal::initUnsealVault(client, settings.secretShares, settings.secretThreshold);
}

// Seal branch 2: initialised but sealed. As above, failures are logged
// where they happen and end the run with status 1.
Result<void> unsealServer(vault::Client& client, const RunRequest& request) {
  return seal::unsealSetToken(client, settings.secretThreshold, request.rkey, request.ukeys);
}

// False when the run must end here (with status 1).
bool runSealBranch(vault::Client& client, const vault::HealthStatus& health,
                   const RunRequest& request) {
  switch (chooseSealBranch(health, request.rkey)) {
    case SealBranch::initialise:
      return initialiseServer(client).has_value();
    case SealBranch::unseal:
      return unsealServer(client, request).has_value();
    case SealBranch::useRootToken:
      vault::setToken(client, request.rkey);
      return true;
    case SealBranch::login:
      // TODO: log in as the application here ("Failed to login after init"
      // on failure, then go on) once authentication exists. Until then an
      // unsealed server without -r needs nothing more from this run.
      return true;
  }
  return false;
}

}  // namespace

SealBranch chooseSealBranch(const vault::HealthStatus& health, std::string_view rkey) {
  if (!health.Initialized) return SealBranch::initialise;
  if (health.Sealed) return SealBranch::unseal;
  return rkey.empty() ? SealBranch::login : SealBranch::useRootToken;
}

int runSealkeep(int argc, const char* const* argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fwrite(options.error().text.data(), 1, options.error().text.size(), stderr);
    std::fflush(stderr);
    return options.error().status;
  }

  // A request that cannot be honoured stops the run before the server is
  // touched, with a failure status: the caller asked for something not done.
  Result<RunRequest> request = applyOptions(*options);
  if (!request) {
    logLine("Failed to parse create secret data: " + request.error().message);
    return 2;
  }

  runinkube = isInKube();

  Result<vault::ClientPtr> client = vault::getVaultClient(request->base_url);
  if (!client) fatal("Failed to initialize Vault client: " + client.error().message);
  vault::Client& clt = **client;

  Result<vault::HealthStatus> health = vault::sysHealth(clt);
  if (!health) fatal("Failed to get Vault health: " + health.error().message);
  logLine("Vault Status: " + vault::printHealth(*health));

  if (!runSealBranch(clt, *health, *request)) return 1;
  return 0;
}

}  // namespace sealkeep
