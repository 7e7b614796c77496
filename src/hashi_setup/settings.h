#pragma once

#include <string>
#include <string_view>

#include "auth/auth_config.h"
#include "base/paths.h"
#include "kube/api.h"
#include "seal/seal_config.h"
#include "secrets/secrets_config.h"

namespace sealkeep {

// The run's settings: made once by the sequence, final once the command
// line has been applied, and only read afterwards. Relative entries are
// joined to `vault_dir`.
struct Settings {
  std::string vault_dir = seal::kDefaultVaultDir;
  std::string ca_cert_path = kube::kCaCertPath;
  std::string base_path = "secret/data/webapp/";
  std::string key_store = seal::kDefaultKeyStore;
  std::string quorvel_ca_cert_path = "creds/vault.crt.base";
  std::string quorvel_ca_key_path = "creds/vault.key.base";
  std::string quorvel_clt_cert_path = "creds/client.crt";
  std::string quorvel_clt_key_path = "creds/client.key";
  int secretShares = 5;
  int secretThreshold = 3;
  // The Secret of the pod's namespace that holds the key store (-s); ""
  // keeps it in the file `key_store`.
  std::string key_secret = "";
};

// What the sequence learns as a run goes on: false at start, each set at
// most once per run, from what the step that establishes it returned.
struct RunState {
  bool runinkube = false;  // Kubernetes authentication instead of certificates
  bool unsealed = false;   // this run unsealed the server
  bool loggedin = false;   // the application has logged in
};

// `relative` (one of the relative settings) below `settings.vault_dir`.
std::string vaultPath(const Settings& settings, std::string_view relative);

// The pod's access to its API server: the CA of `ca_cert_path` (-f), the
// token and namespace at their standard paths, read when it is made.
kube::ApiMaker inClusterApi(const Settings& settings);

// What each subsystem takes of the settings, every path resolved.
seal::SealConfig sealConfig(const Settings& settings);
auth::AuthConfig authConfig(const Settings& settings);
secrets::SecretsConfig secretsConfig(const Settings& settings);

}  // namespace sealkeep
