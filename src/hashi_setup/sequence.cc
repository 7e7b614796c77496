#include "hashi_setup/sequence.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "hashi_setup/options.h"
#include "hashi_setup/run_mode.h"
#include "hashi_setup/run_request.h"
#include "hashi_setup/settings.h"
#include "auth/cert_auth.h"
#include "auth/kube_auth.h"
#include "auth/login.h"
#include "seal/cluster_join.h"
#include "seal/init_unseal.h"
#include "secrets/kv_engine.h"
#include "secrets/secret.h"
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

// The run's client, and the root tokens this run obtained itself (the one
// the initialisation returned, or one regenerated from the unseal keys).
// Those are revoked before the run ends: left behind they would stay valid
// forever, known to nobody, and the next run regenerates one from the
// stored keys whenever it needs one. A token the operator gave (-r or
// VAULT_TOKEN) and the application's own token are never revoked.
struct Run {
  vault::Client& clt;
  std::vector<std::string> ownedRootTokens;
};

// Runs `step` and takes custody of any root token it left on the client.
template <typename Step>
Result<void> obtainingRootToken(Run& run, Step step) {
  const std::string before = vault::token(run.clt);
  Result<void> done = step();
  const std::string after = vault::token(run.clt);
  if (!after.empty() && after != before) run.ownedRootTokens.push_back(after);
  return done;
}

void revokeOwnedRootTokens(Run& run) {
  for (std::string& kept : vault::takeUnrevoked(run.clt)) run.ownedRootTokens.push_back(std::move(kept));
  if (run.ownedRootTokens.empty()) return;
  const std::string current = vault::token(run.clt);
  bool currentRevoked = false;
  for (const std::string& root : run.ownedRootTokens) {
    vault::setToken(run.clt, root);
    vault::Answer revoked = vault::write(run.clt, "auth/token/revoke-self", {});
    if (revoked.error) {
      logLine("Failed to revoke the root token this run obtained: " + revoked.error->message);
    } else {
      logLine("Revoked the root token this run obtained");
    }
    currentRevoked = currentRevoked || root == current;
  }
  run.ownedRootTokens.clear();
  vault::setToken(run.clt, currentRevoked ? "" : current);
}

Result<auth::AuthSetup> setAuthConfig(vault::Client& clt, const std::vector<std::string>& ukeys) {
  return runinkube ? auth::setKubeAuthConfig(clt, ukeys) : auth::setCertAuthConfig(clt, ukeys);
}

Result<void> writeAppRole(vault::Client& clt, const auth::AuthSetup& setup) {
  return runinkube ? auth::writeKubeRole(clt, setup) : auth::writeCertRole(clt, setup);
}

// Seal branches 1 and 2 end the run with status 1 when they fail, so that
// the deployment sees it and runs the tool again; a failed first login
// (branch 4) only means the setup must run.
Result<void> runSealBranch(Run& run, const vault::HealthStatus& health, const RunRequest& request) {
  switch (chooseSealBranch(health, request.rkey)) {
    case SealBranch::initialise: {
      // A node about to join a cluster must not become a cluster of its own.
      SK_ASSIGN_OR_RETURN(std::optional<vault::HealthStatus> joined, seal::awaitClusterJoin(run.clt));
      if (joined) return runSealBranch(run, *joined, request);
      return obtainingRootToken(run, [&] {
        return seal::initUnsealVault(run.clt, settings.secretShares, settings.secretThreshold);
      });
    }
    case SealBranch::unseal: {
      auto unsealStep = [&] {
        return seal::unsealSetToken(run.clt, settings.secretThreshold, request.rkey, request.ukeys);
      };
      return request.rkey.empty() ? obtainingRootToken(run, unsealStep) : unsealStep();
    }
    case SealBranch::useRootToken:
      vault::setToken(run.clt, request.rkey);
      return {};
    case SealBranch::login:
      if (Result<void> in = auth::login(run.clt); !in) {
        if (in.error().endsRun) return in;
        logLine("Failed to login after init: " + in.error().message);
      }
      return {};
  }
  return {};
}

// Authentication method, policy and engine, then the application's role last
// of all, under the token the seal step left (or one regained on the way);
// then the application's own login.
Result<void> configureServer(vault::Client& clt, const std::vector<std::string>& ukeys) {
  Result<auth::AuthSetup> configured = setAuthConfig(clt, ukeys);
  if (!configured) {
    if (configured.error().endsRun) return std::unexpected(configured.error());
    return std::unexpected(endRun("Failed to configure Kubernetes auth: ", configured.error()));
  }
  Result<void> engine = secrets::enableKVEngine(clt);
  if (!engine) {
    if (engine.error().endsRun) return engine;
    return std::unexpected(endRun("Failed to enable KV engine: ", engine.error()));
  }
  return writeAppRole(clt, *configured);
}

Result<void> setUpApplication(Run& run, const RunRequest& request) {
  SK_TRY(obtainingRootToken(run, [&] { return configureServer(run.clt, request.ukeys); }));
  // The setup was the last use of a root token.
  revokeOwnedRootTokens(run);

  Result<void> in = auth::login(run.clt);
  if (!in && !in.error().endsRun) return std::unexpected(endRun("Failed to login after config: ", in.error()));
  return in;
}

Result<void> runSecretRequest(vault::Client& clt, const SecretRequest& request) {
  if (request.secpath.empty()) return {};
  if (!request.secs.empty()) return secrets::writeSecrets(clt, request.secpath, request.secs);
  return secrets::listSecrets(clt, request.secpath);
}

Result<void> runSteps(Run& run, const vault::HealthStatus& health, const RunRequest& request) {
  SK_TRY(runSealBranch(run, health, request));
  if (!loggedin) SK_TRY(setUpApplication(run, request));
  return runSecretRequest(run.clt, request.secret);
}

Result<void> runSequence(const RunRequest& request) {
  runinkube = isInKube();

  Result<vault::Client> client = vault::getVaultClient(request.base_url);
  if (!client) return std::unexpected(endRun("Failed to initialize Vault client: ", client.error()));

  Result<vault::HealthStatus> health = vault::sysHealth(*client);
  if (!health) return std::unexpected(endRun("Failed to get Vault health: ", health.error()));
  logLine("Vault Status: " + vault::printHealth(*health));

  Run run{*client, {}};
  Result<void> done = runSteps(run, *health, request);
  // Whatever stopped the run, no root token of its own outlives it.
  revokeOwnedRootTokens(run);
  return done;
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
