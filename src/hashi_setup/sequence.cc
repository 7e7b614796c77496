#include "hashi_setup/sequence.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/app_login.h"
#include "auth/cert_auth.h"
#include "auth/client_cert.h"
#include "auth/kube_auth.h"
#include "auth/kube_review.h"
#include "auth/policy.h"
#include "auth/setup_inputs.h"
#include "base/log.h"
#include "hashi_setup/options.h"
#include "hashi_setup/run_mode.h"
#include "hashi_setup/run_request.h"
#include "hashi_setup/settings.h"
#include "seal/cluster_join.h"
#include "seal/init_unseal.h"
#include "seal/kept_root_token.h"
#include "seal/own_root_tokens.h"
#include "seal/root_token.h"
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

// A refusal that a token with more rights may mend.
bool refused(const Error& error) { return !error.endsRun && error.kind == ErrorKind::denied; }

// One run as the sequence carries it along: the run's client, the settings
// and what the subsystems take of them, what the run has learned so far,
// the tokens it works with, and the root tokens it obtained itself, which are
// revoked before it ends (a token the operator gave, -r or VAULT_TOKEN, and
// the application's own token never are).
struct Run {
  vault::Client& clt;
  const Settings& settings;
  seal::SealConfig seal = sealConfig(settings);
  auth::AuthConfig auth = authConfig(settings);
  secrets::SecretsConfig secrets = secretsConfig(settings);
  RunState state{};
  seal::OwnRootTokens own{};
  std::vector<std::string> unsealKeys{};  // the keys that unsealed the server in this run
  vault::Token rootToken{};               // the token the setup works with, once there is one
  bool rootTokenRegained = false;         // rootToken was regenerated from the unseal keys
  // The init's root token, while the key store keeps it: rootToken when the
  // setup works with it, revoked only once a setup with it is complete.
  std::optional<seal::KeptRootToken> kept{};
  bool keptLookedFor = false;  // the store was asked for it once
  vault::Token appToken{};     // the application's, after its login
};

// The auth method's setup as each mode has it: what it found, for the role
// written last.
using FoundSetup = std::variant<auth::CertSetup, auth::KubeSetup>;

Result<FoundSetup> setAuthConfig(Run& run) {
  if (run.state.runinkube) {
    SK_ASSIGN_OR_RETURN(auth::KubeSetup found, auth::setKubeAuthConfig(run.clt, run.rootToken, run.auth));
    return FoundSetup(std::move(found));
  }
  SK_ASSIGN_OR_RETURN(auth::CertSetup found, auth::setCertAuthConfig(run.clt, run.rootToken, run.auth));
  return FoundSetup(std::move(found));
}

Result<void> writeAppRole(Run& run, const FoundSetup& found) {
  if (const auto* kube = std::get_if<auth::KubeSetup>(&found))
    return auth::writeKubeRole(run.clt, run.rootToken, *kube);
  return auth::writeCertRole(run.clt, run.rootToken, run.auth, std::get<auth::CertSetup>(found));
}

// Authentication method, policy and engine, then the application's role last
// of all, under the run's root token. A refusal comes back as it is.
Result<void> configureServer(Run& run) {
  Result<FoundSetup> configured = setAuthConfig(run);
  if (!configured) {
    if (configured.error().endsRun || refused(configured.error())) return std::unexpected(configured.error());
    return std::unexpected(endRun("Failed to configure Kubernetes auth: ", configured.error()));
  }
  Result<void> engine = secrets::enableKVEngine(run.clt, run.rootToken);
  if (!engine) {
    if (engine.error().endsRun || refused(engine.error())) return engine;
    return std::unexpected(endRun("Failed to enable KV engine: ", engine.error()));
  }
  return writeAppRole(run, *configured);
}

// The init's root token that the key store still keeps (an earlier run was
// cut short before its first setup was complete). Asked for once per run:
// callers check keptLookedFor first.
bool takeKeptRootToken(Run& run) {
  run.keptLookedFor = true;
  run.kept = seal::keptRootToken(run.clt, run.seal);
  if (!run.kept) return false;
  run.rootToken = run.kept->token;
  seal::revokeLeftoverRootTokens(run.clt, run.rootToken, seal::leftoverAccessorsPath(run.seal.keyStorePath));
  return true;
}

// The kept initial root token, else one regenerated from the unseal keys
// (-u, those that unsealed the server in this run, or the key store), once
// per run.
Result<void> regainRootToken(Run& run, const RunRequest& request) {
  if (!run.keptLookedFor && takeKeptRootToken(run)) return {};
  const std::vector<std::string>& keys = run.unsealKeys.empty() ? request.ukeys : run.unsealKeys;
  SK_ASSIGN_OR_RETURN(run.rootToken, seal::regainRootToken(run.clt, run.seal, keys, run.own));
  run.rootTokenRegained = true;
  // A root-policy token of the run's own: the moment to revoke what an
  // earlier run could not.
  seal::revokeLeftoverRootTokens(run.clt, run.rootToken, seal::leftoverAccessorsPath(run.seal.keyStorePath));
  return {};
}

// The setup under a root token: the one the run holds (from the init), else
// the operator's (-r, else VAULT_TOKEN), else one regenerated from the unseal
// keys. A refusal, whichever the token, is mended once by a regenerated
// root token and the whole setup done again with it.
Result<void> configureWithRootToken(Run& run, const RunRequest& request) {
  if (run.rootToken.empty()) {
    run.rootToken = request.rkey.empty() ? vault::environmentToken(run.clt) : vault::Token{request.rkey};
  }
  if (run.rootToken.empty()) SK_TRY(regainRootToken(run, request));

  Result<void> configured = configureServer(run);
  if (!configured && refused(configured.error()) && !run.rootTokenRegained) {
    logLine("Vault refused the setup to the token the run had (" + configured.error().message +
            "): regenerating a root token from the unseal keys");
    SK_TRY(regainRootToken(run, request));
    configured = configureServer(run);
  }
  if (!configured && refused(configured.error())) {
    return std::unexpected(endRun("Vault refused the setup even to a regenerated root token: ", configured.error()));
  }
  return configured;
}

// A client certificate the server calls expired or not yet valid (a pair
// issued while this machine's clock ran ahead of the server's) is issued
// anew, once, at this machine's time. The role pins the certificate, so the
// setup that follows writes the new one into it before the next login.
void reissueRefusedPair(Run& run, const Error& refusal) {
  if (run.state.runinkube || !auth::certificateRejectedAsInvalidNow(refusal)) return;
  logLine("Vault refused the client certificate as outside its validity: issuing a new pair");
  Result<bool> issued = auth::ensureClientCertificate(run.auth, true);
  if (!issued) logLine("Failed to issue a new client certificate: " + issued.error().message);
}

// The application's token has served the run: left alone, every run would
// leave one valid for its whole TTL. A failure costs only that.
void revokeAppToken(Run& run) {
  if (run.appToken.empty()) return;
  Result<void> revoked = vault::revokeSelf(run.clt, run.appToken, vault::Namespace::configured);
  if (!revoked) logLine("Failed to revoke the application's token: " + revoked.error().message);
  run.appToken = {};
}

// The application's login; the run state learns whether it worked.
Result<void> logIn(Run& run) {
  revokeAppToken(run);
  Result<auth::AppLogin> in = auth::login(run.clt, run.auth, run.state.runinkube);
  run.state.loggedin = in.has_value();
  if (!in) return std::unexpected(in.error());
  run.appToken = std::move(in->token);
  if (!auth::hasAppPolicy(*in)) {
    return fail("the application's token does not hold the policy " + std::string(auth::kPolicyName),
                ErrorKind::denied);
  }
  return {};
}

Result<void> runSecretRequest(Run& run, const SecretRequest& request, secrets::Refusal refusal) {
  if (request.secpath.empty()) return {};
  if (!request.secs.empty()) {
    return secrets::writeSecrets(run.clt, run.appToken, run.secrets, request.secpath, request.secs, refusal);
  }
  return secrets::listSecrets(run.clt, run.appToken, run.secrets, request.secpath, refusal);
}

// Whatever the run obtained is revoked; a root token that would live on and
// cannot be revoked is recorded for the next run, and fails this one.
Result<void> revokeOwnedRootTokens(Run& run) {
  std::vector<std::string> leftover = seal::revokeOwnRootTokens(run.clt, run.own);
  if (leftover.empty()) return {};
  std::string accessors;
  for (const std::string& accessor : leftover) accessors += (accessors.empty() ? "" : ", ") + accessor;
  const std::string path = seal::leftoverAccessorsPath(run.seal.keyStorePath);
  Result<void> kept = seal::keepLeftoverAccessors(path, leftover);
  if (!kept) logLine("Failed to record the accessors of the root tokens left valid: " + kept.error().message);
  return std::unexpected(endRun("A root token this run obtained is still valid (accessor " + accessors + "): " +
                                (kept ? "the next run that can revokes it, or revoke it by hand with its accessor"
                                      : "revoke it by hand with its accessor")));
}

// The kept initial root token has done its work: a setup with it and the
// application's login succeeded.
void retireKeptRootToken(Run& run) {
  if (!run.kept) return;
  seal::retireKeptRootToken(run.clt, run.seal, *run.kept);
  if (run.rootToken == run.kept->token) run.rootToken = {};
  run.kept.reset();
}

// The setup, then the application's own login.
Result<void> setUpApplication(Run& run, const RunRequest& request) {
  SK_TRY(configureWithRootToken(run, request));
  // The setup was the last use of a root token.
  SK_TRY(revokeOwnedRootTokens(run));

  Result<void> in = logIn(run);
  if (!in && !in.error().endsRun) return std::unexpected(endRun("Failed to login after config: ", in.error()));
  if (in) retireKeptRootToken(run);
  return in;
}

// The seal branch: the initialisation leaves the root token the setup uses,
// the unseal the keys a root token may be regenerated from.
Result<void> runSealBranch(Run& run, const vault::HealthStatus& health, const RunRequest& request) {
  switch (chooseSealBranch(health)) {
    case SealBranch::initialise: {
      // A node about to join a cluster must not become a cluster of its own.
      SK_ASSIGN_OR_RETURN(std::optional<vault::HealthStatus> joined, seal::awaitClusterJoin(run.clt, run.seal));
      if (joined) return runSealBranch(run, *joined, request);
      SK_TRY(auth::checkSetupInputs(run.auth, run.state.runinkube));
      SK_ASSIGN_OR_RETURN(seal::InitOutcome init, seal::initUnsealVault(run.clt, run.seal, run.own));
      run.rootToken = std::move(init.rootToken);
      run.kept = std::move(init.kept);
      run.keptLookedFor = run.kept.has_value();
      run.state.unsealed = true;
      return {};
    }
    case SealBranch::unseal: {
      SK_ASSIGN_OR_RETURN(run.unsealKeys, seal::unsealVault(run.clt, run.seal, request.ukeys));
      run.state.unsealed = true;
      return {};
    }
    case SealBranch::login:
      return {};
  }
  return {};
}

// The root tokens an earlier run could not revoke, and the initial one an
// earlier run kept and was cut short before revoking, are revoked by the
// next run that holds a root token; a run that needed none takes the kept
// one, or regenerates one, for that alone once its work is done, or they
// would stay valid for good. Its failure is only logged: the accessors stay
// recorded.
void revokeEarlierRunsRootTokens(Run& run, const RunRequest& request) {
  if (run.rootTokenRegained || run.keptLookedFor) return;
  if (seal::keptRootTokenNoted(run.seal) && takeKeptRootToken(run)) {
    retireKeptRootToken(run);
    return;
  }
  if (!seal::hasLeftoverRootTokens(seal::leftoverAccessorsPath(run.seal.keyStorePath))) return;
  logLine("An earlier run left a root token of its own valid: regenerating a root token to revoke it");
  Result<void> regained = regainRootToken(run, request);
  if (!regained) logLine("Failed to revoke the root tokens an earlier run left valid: " + regained.error().message);
}

Result<void> runSteps(Run& run, const vault::HealthStatus& health, const RunRequest& request) {
  SK_TRY(runSealBranch(run, health, request));

  // A server set up already needs no root token: the application logs in
  // and goes to its secret. Only a failed login, or a secret refused to the
  // application's token (a policy or role that drifted), sends the run to
  // the setup.
  if (run.rootToken.empty()) {
    Result<void> in = logIn(run);
    if (in) {
      Result<void> secret = runSecretRequest(run, request.secret, secrets::Refusal::leftToCaller);
      if (secret) revokeEarlierRunsRootTokens(run, request);
      if (secret || !refused(secret.error())) return secret;
      logLine("Vault refused the secret to the application (" + secret.error().message +
              "): setting the server up again");
    } else {
      if (in.error().endsRun) return in;
      // A rate limit is no sign of a missing setup: a root token would meet it too.
      if (in.error().kind == ErrorKind::rateLimited) return std::unexpected(endRun("Failed to login: ", in.error()));
      // A token the API server refuses, or one of an account the role does
      // not allow, no setup mends: the API server says which, first.
      if (run.state.runinkube) SK_TRY(auth::reviewRefusedLogin(run.auth));
      logLine("The application could not log in, setting the server up: " + in.error().message);
      reissueRefusedPair(run, in.error());
    }
  }
  SK_TRY(setUpApplication(run, request));
  SK_TRY(runSecretRequest(run, request.secret, secrets::Refusal::logged));
  revokeEarlierRunsRootTokens(run, request);
  return {};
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
  revokeAppToken(run);
  // Whatever stopped the run, no root token of its own outlives it.
  Result<void> revoked = revokeOwnedRootTokens(run);
  if (!revoked) {
    if (done) return revoked;
    logLine(revoked.error().message);
  }
  return done;
}

}  // namespace

SealBranch chooseSealBranch(const vault::HealthStatus& health) {
  if (!health.Initialized) return SealBranch::initialise;
  if (health.Sealed) return SealBranch::unseal;
  return SealBranch::login;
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
