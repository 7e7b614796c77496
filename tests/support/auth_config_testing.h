#pragma once

// The auth steps' configuration for the auth tests.

#include <string>

#include "auth/auth_config.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::testing {

// Every file below `dir` where the settings' defaults put it; the pod's CA
// certificate (Kubernetes mode) at `kubeCaCertPath`.
inline auth::AuthConfig authConfigIn(const seal::testing::ScopedVaultDir& dir, std::string kubeCaCertPath = "") {
  return {.kubeCaCertPath = std::move(kubeCaCertPath),
          .caCertPath = dir.path("creds/vault.crt.base"),
          .caKeyPath = dir.path("creds/vault.key.base"),
          .clientCertPath = dir.path("creds/client.crt"),
          .clientKeyPath = dir.path("creds/client.key"),
          .seal = {.keyStorePath = dir.storePath()}};
}

}  // namespace sealkeep::testing
