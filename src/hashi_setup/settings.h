#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"

namespace sealkeep {

// Process-wide settings. Fixed once the command line has been applied and
// only read afterwards. Relative entries are joined to `vault_dir`.
struct Settings {
  std::string vault_dir = "/home/ubuntu/hashi_vault/";
  std::string ca_cert_path = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
  std::string base_path = "secret/data/webapp/";
  std::string key_store = "vdata/quorvelstore/cks";
  std::string quorvel_ca_cert_path = "creds/vault.crt.base";
  std::string quorvel_ca_key_path = "creds/vault.key.base";
  std::string quorvel_clt_cert_path = "creds/client.crt";
  std::string quorvel_clt_key_path = "creds/client.key";
  int secretShares = 5;
  int secretThreshold = 3;
};

extern Settings settings;

// Run flags: false at start, each set at most once per run.
extern bool runinkube;  // Kubernetes authentication instead of certificates
extern bool unsealed;   // this run unsealed the server
extern bool loggedin;   // the application has logged in

// `relative` (one of the relative settings) below `settings.vault_dir`.
std::string vaultPath(std::string_view relative);

}  // namespace sealkeep
