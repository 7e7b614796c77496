#pragma once

// The auth steps' configuration for the auth tests.

#include <filesystem>
#include <fstream>
#include <string>

#include "auth/auth_config.h"
#include "tests/support/auth_testing.h"
#include "tests/support/seal_testing.h"
#include "tests/support/test_ca.h"

namespace sealkeep::testing {

// Every file below `dir` where the settings' defaults put it; the pod's CA
// certificate (Kubernetes mode) at `kubeCaCertPath`.
inline auth::AuthConfig authConfigIn(const seal::testing::ScopedVaultDir& dir, std::string kubeCaCertPath = "") {
  return {.kubeCaCertPath = std::move(kubeCaCertPath),
          .caCertPath = dir.path("creds/vault.crt.base"),
          .caKeyPath = dir.path("creds/vault.key.base"),
          .clientCertPath = dir.path("creds/client.crt"),
          .clientKeyPath = dir.path("creds/client.key")};
}

// A local CA that can issue client certificates, written where `config`
// looks for it; its certificate also serves wherever a CA certificate file
// is wanted (a Kubernetes cluster's).
inline void writeLocalCa(const auth::AuthConfig& config) {
  EvpPkeyPtr key = auth::testing::testKey(auth::testing::KeyKind::rsa);
  X509Ptr cert = auth::testing::makeCaCert(key.get(), true);
  std::filesystem::create_directories(std::filesystem::path(config.caCertPath).parent_path());
  std::filesystem::create_directories(std::filesystem::path(config.caKeyPath).parent_path());
  std::ofstream(config.caCertPath, std::ios::binary) << auth::testing::certPem(cert.get());
  std::ofstream(config.caKeyPath, std::ios::binary)
      << auth::testing::pemOf("PRIVATE KEY", auth::testing::privateKeyDer(key.get(), "PrivateKeyInfo"));
}

// What every auth step's test starts from: the model server and its client
// (FakeServerTest), a configuration below the storage directory, a local CA
// there, and the Kubernetes cluster's CA certificate (a copy of the local
// CA's).
class AuthServerTest : public FakeServerTest {
 protected:
  void SetUp() override {
    writeLocalCa(config);
    std::filesystem::copy_file(config.caCertPath, config.kubeCaCertPath);
    clusterCa = fileText(config.kubeCaCertPath);
  }

  auth::AuthConfig config = authConfigIn(vaultDir, vaultDir.path("kubernetes-ca.crt"));
  std::string clusterCa;
};

}  // namespace sealkeep::testing
