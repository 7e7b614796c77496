#include "auth/setup_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "auth/client_cert.h"
#include "auth/service_account.h"
#include "base/files.h"
#include "tests/support/auth_config_testing.h"
#include "tests/support/seal_testing.h"
#include "tests/support/test_ca.h"

namespace sealkeep::auth {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr char kLine[] = "Not initializing vault, the setup after it would fail: ";

class SetupInputs : public ::testing::Test {
 protected:
  void SetUp() override { sealkeep::testing::writeLocalCa(config); }
  void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  seal::testing::ScopedVaultDir vault;
  AuthConfig config = sealkeep::testing::authConfigIn(vault);
};

// Each fault the setup would meet after an init, found before it, naming
// the file: the init is never sent for a setup that cannot follow.
TEST_F(SetupInputs, CertificateModeNamesTheFileAtFault) {
  const std::string otherCa =
      testing::certPem(testing::makeCaCert(testing::testKey(testing::KeyKind::p256).get(), true).get());
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string line;  // "" when the inputs are fine
  } cases[] = {
      {"a CA ready to issue", [] {}, ""},
      {"no CA certificate", [&] { fs::remove(config.caCertPath); },
       "cannot read the CA certificate " + config.caCertPath + ": no such file or directory"},
      {"a CA certificate that is no certificate", [&] { put(config.caCertPath, "not a certificate\n"); },
       "the CA certificate " + config.caCertPath + " is not a PEM certificate: "},
      {"no CA key", [&] { fs::remove(config.caKeyPath); },
       "cannot read the CA key " + config.caKeyPath + ": no such file or directory"},
      {"a CA key that is no key",
       [&] { put(config.caKeyPath, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       "the CA key " + config.caKeyPath + " is not a PEM private key: "},
      {"the key of another CA", [&] { put(config.caCertPath, otherCa); },
       "the CA key " + config.caKeyPath + " is not the key of the CA certificate " + config.caCertPath},
      {"no directory for the client pair",
       [&] {
         fs::remove_all(vault.path("creds/sub"));
         put(vault.path("creds/sub"), "a file where a directory belongs");
         config.clientCertPath = vault.path("creds/sub/client/client.crt");
         config.clientKeyPath = vault.path("creds/sub/client/client.key");
       },
       "the client certificate cannot be written to " + vault.path("creds/sub/client") + ": " +
           vault.path("creds/sub/client") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthConfig saved = config;
    c.fault();
    Result<void> checked = checkSetupInputs(config, false);
    if (c.line.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().endsRun);
      EXPECT_THAT(checked.error().message, StartsWith(kLine + c.line));
    }
    config = saved;
    sealkeep::testing::writeLocalCa(config);
  }
}

// A usable pair needs no signing: the CA key may be kept elsewhere then,
// but the CA certificate is still the login's trust anchor.
TEST_F(SetupInputs, AUsablePairNeedsNoCaKey) {
  ASSERT_TRUE(ensureClientCertificate(config, false));
  fs::remove(config.caKeyPath);
  EXPECT_TRUE(checkSetupInputs(config, false));
  fs::remove(config.caCertPath);
  EXPECT_FALSE(checkSetupInputs(config, false));
}

TEST_F(SetupInputs, KubernetesModeNeedsThePodsCaAndToken) {
  config.kubeCaCertPath = vault.path("no-such-ca.crt");
  Result<void> checked = checkSetupInputs(config, true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, std::string(kLine) + "cannot read the Kubernetes CA certificate " +
                                         config.kubeCaCertPath + ": no such file or directory");
  // The CA alone is not enough: the login needs the pod's token.
  config.kubeCaCertPath = config.caCertPath;
  if (fs::exists(std::string(kServiceAccountTokenPath))) GTEST_SKIP() << "this machine has a pod's token";
  checked = checkSetupInputs(config, true);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, StartsWith(std::string(kLine) + "cannot read the service-account token " +
                                                  std::string(kServiceAccountTokenPath) + ": "));
}

}  // namespace
}  // namespace sealkeep::auth
