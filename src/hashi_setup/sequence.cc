#include "hashi_setup/sequence.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/app_login.h"
#include "auth/cert_auth.h"
#include "auth/kube_auth.h"
#include "base/log.h"
#include "hashi_setup/options.h"
#include "hashi_setup/run_mode.h"
#include "hashi_setup/run_request.h"
#include "hashi_setup/settings.h"
#include "seal/cluster_join.h"
#include "seal/init_unseal.h"
#include "seal/own_root_tokens.h"
#include "secrets/kv_engine.h"
#include "secrets/secret.h"
#include "vault/client.h"
#include "vault/sys.h"
#include "vault/token.h"

namespace sealkeep {
namespace {

// The run's status for a step that failed: an error that ends the run
// writes its fatal line here, the only place a run ends early; any other
// error has been logged where it happened.
int failedStatus(const Error& error) {
  if (error.endsRun) logLine(error.message);
  return 1;
}

// One run as the sequence carries it along: the run's client, the settings
// and what the subsystems take of them, what the run has learned so far, and
// the root tokens it obtained itself, which are revoked before it ends (a
// token the operator gave, -r or VAULT_TOKEN, and the application's own
// token never are).
struct Run {
  vault::Client& clt;
  const Settings& settings;
  seal::SealConfig seal = sealConfig(settings);
  auth::AuthConfig auth = authConfig(settings);
  secrets::SecretsConfig secrets = secretsConfig(settings);
  RunState state{};
  seal::OwnRootTokens own{};
};

void revokeOwnedRootTokens(Run& run) {
  std::vector<std::string> owned = std::exchange(run.own.obtained, {});
  for (std::string& kept : std::exchange(run.own.unrevoked, {})) owned.push_back(std::move(kept));
  if (owned.empty()) return;
  const std::string current = vault::token(run.clt);
  bool currentRevoked = false;
  for (const std::string& root : owned) {
    vault::setToken(run.clt, root);
    Result<void> revoked = vault::revokeSelf(run.clt);
    if (!revoked) {
      logLine("Failed to revoke the root token this run obtained: " + revoked.error().message);
    } else {
      logLine("Revoked the root token this run obtained");
    }
    currentRevoked = currentRevoked || root == current;
  }
  vault::setToken(run.clt, currentRevoked ? "" : current);
}

Result<auth::AuthSetup> setAuthConfig(Run& run, const std::vector<std::string>& ukeys) {
  return run.state.runinkube ? auth::setKubeAuthConfig(run.clt, run.auth, ukeys, run.state.unsealed, run.own)
                             : auth::setCertAuthConfig(run.clt, run.auth, ukeys, run.state.unsealed, run.own);
}

Result<void> writeAppRole(Run& run, const auth::AuthSetup& setup) {
  return run.state.runinkube ? auth::writeKubeRole(run.clt, setup) : auth::writeCertRole(run.clt, run.auth, setup);
}

// The application's login; the run state learns whether it worked.
Result<void> logIn(Run& run) {
  Result<void> in = auth::login(run.clt, run.auth, run.state.runinkube);
  run.state.loggedin = in.has_value();
  return in;
}

// Seal branches 1 and 2 end the run with status 1 when they fail, so that
// the deployment sees it and runs the tool again; a failed first login
// (branch 4) only means the setup must run.
Result<void> runSealBranch(Run& run, const vault::HealthStatus& health, const RunRequest& request) {
  switch (chooseSealBranch(health, request.rkey)) {
    case SealBranch::initialise: {
      // A node about to join a cluster must not become a cluster of its own.
      SK_ASSIGN_OR_RETURN(std::optional<vault::HealthStatus> joined,
                          seal::awaitClusterJoin(run.clt, run.seal.keyStorePath));
      if (joined) return runSealBranch(run, *joined, request);
      SK_TRY(seal::initUnsealVault(run.clt, run.seal, run.own));
      run.state.unsealed = true;
      return {};
    }
    case SealBranch::unseal:
      SK_TRY(seal::unsealSetToken(run.clt, run.seal, request.rkey, request.ukeys, run.own));
      run.state.unsealed = true;
      return {};
    case SealBranch::useRootToken:
      vault::setToken(run.clt, request.rkey);
      return {};
    case SealBranch::login:
      if (Result<void> in = logIn(run); !in) {
        if (in.error().endsRun) return in;
        logLine("Failed to login after init: " + in.error().message);
      }
      return {};
  }
  return {};
}

// Authentication method, policy and engine, then the application's role last
// of all, under the token the seal step left (or one regained on the way).
Result<void> configureServer(Run& run, const std::vector<std::string>& ukeys) {
  Result<auth::AuthSetup> configured = setAuthConfig(run, ukeys);
  if (!configured) {
    if (configured.error().endsRun) return std::unexpected(configured.error());
    return std::unexpected(endRun("Failed to configure Kubernetes auth: ", configured.error()));
  }
  Result<void> engine = secrets::enableKVEngine(run.clt);
  if (!engine) {
    if (engine.error().endsRun) return engine;
    return std::unexpected(endRun("Failed to enable KV engine: ", engine.error()));
  }
  return writeAppRole(run, *configured);
}

// The setup, then the application's own login.
Result<void> setUpApplication(Run& run, const RunRequest& request) {
  SK_TRY(configureServer(run, request.ukeys));
  // The setup was the last use of a root token.
  revokeOwnedRootTokens(run);

  Result<void> in = logIn(run);
  if (!in && !in.error().endsRun) return std::unexpected(endRun("Failed to login after config: ", in.error()));
  return in;
}

Result<void> runSecretRequest(Run& run, const SecretRequest& request) {
  if (request.secpath.empty()) return {};
  if (!request.secs.empty()) return secrets::writeSecrets(run.clt, run.secrets, request.secpath, request.secs);
  return secrets::listSecrets(run.clt, run.secrets, request.secpath);
}

Result<void> runSteps(Run& run, const vault::HealthStatus& health, const RunRequest& request) {
  SK_TRY(runSealBranch(run, health, request));
  if (!run.state.loggedin) SK_TRY(setUpApplication(run, request));
  return runSecretRequest(run, request.secret);
}

Result<void> runSequence(const Settings& settings, const RunRequest& request) {
  const bool inKube = isInKube(settings.ca_cert_path);
  SK_TRY(requireTlsForCertificateLogin(request.base_url, inKube));

  Result<vault::Client> client = vault::getVaultClient(request.base_url);
  if (!client) return std::unexpected(endRun("Failed to initialize Vault client: ", client.error()));

  Result<vault::HealthStatus> health = vault::sysHealth(*client);
  if (!health) return std::unexpected(endRun("Failed to get Vault health: ", health.error()));
  logLine("Vault Status: " + vault::printHealth(*health));

  Run run{.clt = *client, .settings = settings, .state = {.runinkube = inKube}};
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
    writeLogText(options.error().text);
    return options.error().status;
  }

  // A request that cannot be honoured stops the run before the server is
  // touched, with a failure status: the caller asked for something not done.
  Settings settings;
  Result<RunRequest> request = applyOptions(*options, settings);
  if (!request) {
    logLine("Failed to parse create secret data: " + request.error().message);
    return 2;
  }

  Result<void> run = runSequence(settings, *request);
  return run ? 0 : failedStatus(run.error());
}

}  // namespace sealkeep
