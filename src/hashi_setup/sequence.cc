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

// The run's status for a step that failed: an error that ends the run
// writes its fatal line here, the only place a run ends early; any other
// error has been logged where it happened.
int failedStatus(const Error& error) {
  if (error.endsRun) logLine(error.message);
  return 1;
}

// Seal branches 1 and 2 end the run with status 1 when they fail, so that
// the deployment sees it and runs the tool again. Branch 4 (the
// application's login) comes with authentication.
Result<void> runSealBranch(vault::Client& client, const vault::HealthStatus& health,
                           const RunRequest& request) {
  switch (chooseSealBranch(health, request.rkey)) {
    case SealBranch::initialise:
      return seal::initUnsealVault(client, settings.secretShares, settings.secretThreshold);
    case SealBranch::unseal:
      return seal::unsealSetToken(client, settings.secretThreshold, request.rkey, request.ukeys);
    case SealBranch::useRootToken:
      vault::setToken(client, request.rkey);
      return {};
    case SealBranch::login:
      return {};
  }
  return {};
}

Result<void> runSequence(const RunRequest& request) {
  runinkube = isInKube();

  Result<vault::ClientPtr> client = vault::getVaultClient(request.base_url);
  if (!client) return std::unexpected(endRun("Failed to initialize Vault client: ", client.error()));
  vault::Client& clt = **client;

  Result<vault::HealthStatus> health = vault::sysHealth(clt);
  if (!health) return std::unexpected(endRun("Failed to get Vault health: ", health.error()));
  logLine("Vault Status: " + vault::printHealth(*health));

  return runSealBranch(clt, *health, request);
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

  Result<void> run = runSequence(*request);
  return run ? 0 : failedStatus(run.error());
}

}  // namespace sealkeep
