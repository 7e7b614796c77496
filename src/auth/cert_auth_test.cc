#include "auth/cert_auth.h"
#include "seal/generate_root_refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "seal/key_store.h"
#include "seal/store_key.h"
#include "tests/support/auth_config_testing.h"
#include "tests/support/auth_testing.h"
#include "tests/support/env_testing.h"

namespace sealkeep::auth {
namespace {

using sealkeep::testing::ScopedEnv;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kMethods[] = "/v1/sys/auth";
constexpr char kMethod[] = "/v1/sys/auth/cert";
constexpr char kConfig[] = "/v1/auth/cert/config";
constexpr char kPolicy[] = "/v1/sys/policy/quorvel-policy";
constexpr char kRole[] = "/v1/auth/cert/certs/webapp";
const std::string kGenerated = "Successfully created certificate role with generated client certificate: &{";
const std::string kConfigured = "Successfully configured certificate role: &{";

// A refusal as a server words one.
std::string refusal(const char* message) { return std::string(R"({"errors":[")") + message + "\"]}"; }

class CertAuth : public sealkeep::testing::AuthServerTest {
 protected:
  // The whole setup as a run makes it: the method and its pieces, then the role.
  Result<void> setUp() {
    return logged([&]() -> Result<void> {
      SK_ASSIGN_OR_RETURN(const AuthSetup setup, setCertAuthConfig(*client, config, ukeys, unsealed, own));
      return writeCertRole(*client, config, setup);
    });
  }
  void TearDown() override { EXPECT_THAT(fake.unused(), IsEmpty()); }
  std::vector<std::string> ukeys;
  bool unsealed = false;  // whether the run unsealed the server
  seal::OwnRootTokens own;
  // A server set up by an earlier call, with the journal cleared.
  void configure() {
    ASSERT_TRUE(setUp());
    clearJournal();
  }
  std::string certFile() { return config.clientCertPath; }
  std::string keyFile() { return config.clientKeyPath; }
  // The certificate the server's role "webapp" trusts.
  std::string roleCertificate() { return model.roleCertificate("webapp"); }
  // Neither token nor unseal key nor the client key reaches the log.
  void expectNoSecretsLogged() {
    std::vector<std::string> secrets = keys;
    secrets.push_back(rootToken);
    secrets.push_back(vault::token(*client));
    std::string key = fileText(keyFile());
    // One line of the key's base64 body is enough to spot it.
    if (size_t start = key.find('\n'); start != std::string::npos) {
      secrets.push_back(key.substr(start + 1, 64));
    }
    expectNotLogged(secrets);
  }
};

TEST_F(CertAuth, FreshServerGetsMethodPolicyRoleAndANewCertificate) {
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(requests(),
              ElementsAre(std::string("GET ") + kMethods, std::string("PUT ") + kMethod, std::string("GET ") + kConfig,
                          std::string("GET ") + kPolicy, std::string("PUT ") + kPolicy, std::string("GET ") + kRole,
                          std::string("PUT ") + kRole, std::string("GET ") + kRole));
  EXPECT_EQ(onlyBody("PUT", kMethod), R"({"description":"certificate auth for quorvel app deployment","type":"cert"})");
  EXPECT_EQ(
      onlyBody("PUT", kPolicy),
      R"({"policy":"path \"secret/data/*\" { capabilities = [\"create\", \"read\", \"update\", \"delete\", \"list\"] }"})");

  Result<Json> role = parseJson(onlyBody("PUT", kRole));
  ASSERT_TRUE(role);
  const std::string certificate = fileText(certFile());
  ASSERT_THAT(certificate, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(
      *role,
      (Json(JsonObject{
          {"certificate", certificate}, {"display_name", "webapp"}, {"policies", "quorvel-policy"}, {"ttl", "24h"}})));
  EXPECT_EQ(roleCertificate(), certificate);

  EXPECT_THAT(log, Contains(StartsWith("Successfully set certificate auth settings: ")));
  EXPECT_THAT(log, Contains(StartsWith("Certificate config exists: &{")));
  // The policy write answers without a record: no line for it.
  EXPECT_THAT(log, Not(Contains(StartsWith("Access policy"))));
  EXPECT_THAT(log.back(), StartsWith(kGenerated));
  expectNoSecretsLogged();
}

TEST_F(CertAuth, ConfiguredServerGetsOnlyTheRoleWritten) {
  configure();
  const std::string certificate = fileText(certFile());
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(writes(), ElementsAre(std::string("PUT ") + kRole));
  EXPECT_EQ(fileText(certFile()), certificate);
  EXPECT_EQ(roleCertificate(), certificate);
  EXPECT_THAT(log, Contains(StartsWith("certificate auth settings: map[")));
  EXPECT_THAT(log, Contains(StartsWith("Certificate config exists: &{")));
  EXPECT_THAT(log, Contains(StartsWith("Existing access policy: &{")));
  EXPECT_THAT(log, Contains("Client certificate and key already exist"));
  EXPECT_THAT(log.back(), StartsWith(kConfigured));
  expectNoSecretsLogged();
}

TEST_F(CertAuth, RunThatUnsealedRewritesTheConfigBeforeThePolicy) {
  configure();
  unsealed = true;
  ASSERT_TRUE(setUp());
  EXPECT_THAT(writes(), ElementsAre(std::string("PUT ") + kConfig, std::string("PUT ") + kRole));
  std::vector<std::string> seen = requests();
  auto at = [&](const std::string& request) { return std::find(seen.begin(), seen.end(), request) - seen.begin(); };
  EXPECT_LT(at(std::string("PUT ") + kConfig), at(std::string("GET ") + kPolicy));
  EXPECT_EQ(onlyBody("PUT", kConfig), R"({"disable_binding":"false"})");
  EXPECT_THAT(log, Contains(StartsWith("Successfully set cert config: ")));
  EXPECT_THAT(log, Not(Contains(StartsWith("Certificate config exists"))));
}

// A role that is not there, or cannot be read, makes a new certificate even
// though both files exist.
TEST_F(CertAuth, NoRoleReissuesTheCertificate) {
  model.enableAuth("cert/", "cert");
  model.policies["quorvel-policy"] = kPolicyText;
  struct Case {
    const char* name;
    bool roleReadRefused;  // else the first role read finds no role
  } cases[] = {
      {"no role", false},
      {"role read refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.roleReadRefused) fake.answer("GET", kRole, 403, refusal("permission denied"));
    ASSERT_TRUE(logged([&] { return ensureClientCertificate(config, false); }));
    const std::string before = fileText(certFile());
    clearJournal();

    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    const std::string after = fileText(certFile());
    EXPECT_NE(after, before);
    EXPECT_EQ(roleCertificate(), after);
    EXPECT_EQ(lineStarting("Error getting certificate role: ").empty(), !c.roleReadRefused);
    EXPECT_THAT(log.back(), StartsWith(kGenerated));
  }
}

// A failed configuration write or policy read is only logged, but the role
// is then not written: a role is the sign of a complete setup, and without
// it the next run sets up again.
TEST_F(CertAuth, FailedConfigWriteOrPolicyReadHoldsTheRoleBack) {
  struct Case {
    const char* method;
    const char* path;
    const char* logged;
    const char* inDoubt;
  } cases[] = {
      {"PUT", kConfig, "Failed to write cert auth config: ", "the cert auth configuration was not written"},
      {"GET", kPolicy, "Error getting policy: ", "the access policy could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    unsealed = true;
    clearJournal();
    fake.answer(c.method, c.path, 500, refusal("refused for now"));
    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_THAT(lineStarting(c.logged), HasSubstr("refused for now"));
    EXPECT_EQ(log.back(), (std::string("Not writing the role \"webapp\" while the setup is incomplete (") + c.inDoubt +
                           "): run the tool again"));
    EXPECT_EQ(countRequests("PUT", kRole), 0u);

    // Once the server answers again, the next setup completes.
    ASSERT_TRUE(setUp());
    EXPECT_EQ(roleCertificate(), fileText(certFile()));
  }
}

// Without a record (the server's own 204) there is no line: see the fresh
// server above.
TEST_F(CertAuth, PolicyWriteAnsweredWithARecordIsLogged) {
  fake.answer("PUT", kPolicy, 200, R"({"request_id":"policy-answer"})");
  ASSERT_TRUE(setUp());
  EXPECT_THAT(lineStarting("Access policy: &{"), HasSubstr("policy-answer"));
}

TEST_F(CertAuth, RoleWriteAnsweredWithARecordEndsWithoutReadBack) {
  fake.answer("PUT", kRole, 200, R"({"warnings":["role noted"]})");
  ASSERT_TRUE(setUp());
  EXPECT_EQ(countRequests("GET", kRole), 1u);
  EXPECT_THAT(log, Not(Contains(StartsWith("Successfully created certificate role"))));
  EXPECT_THAT(log, Not(Contains(StartsWith("Successfully configured certificate role"))));
}

TEST_F(CertAuth, FailuresThatStopTheSetupEndTheRun) {
  struct Case {
    const char* ending;
    std::function<void()> prepare;
  } cases[] = {
      {"Error reading certificate auth config: ", [&] { fake.answer("GET", kMethods, 400, refusal("list refused")); }},
      {"Failed to set certificate auth method: ", [&] { fake.answer("PUT", kMethod, 400, refusal("method refused")); }},
      // From here the method exists.
      {"Failed to create policy: ", [&] { fake.answer("PUT", kPolicy, 400, refusal("policy refused")); }},
      {"Failed to create certificate role: ", [&] { fake.answer("PUT", kRole, 400, refusal("role refused")); }},
      {"Failed to get certificate role just created: ",
       [&] {
         // The first read finds no role; the one after the write fails.
         model.serveOnce(fake, "GET", kRole);
         fake.answer("GET", kRole, 400, refusal("role hidden"));
       }},
      {"Failed to ensure client certificate: ",
       [&] {
         fake.answer("GET", kRole, 404, R"({"errors":[]})");
         std::filesystem::remove(config.caKeyPath);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    c.prepare();
    Result<void> done = setUp();
    EXPECT_THAT(seal::testing::endingLine(done), StartsWith(c.ending));
    EXPECT_THAT(fake.unused(), IsEmpty());
  }
}

// The first list refused for lack of rights: a root token is regenerated
// from the stored keys (or the -u keys) and the setup goes on under it, with
// a token that expires by itself.
TEST_F(CertAuth, PermissionDeniedRecoversARootTokenFromTheStore) {
  ScopedEnv storeKey(seal::kStoreKeyEnv, seal::testing::kTestKeyBase64);
  ScopedEnv noKeyFile(seal::kStoreKeyFileEnv, "");
  ASSERT_TRUE(logged([&] { return seal::cstorew(config.seal.keyStorePath, seal::testing::kTestKey, keys); }));
  vault::setToken(*client, "hvs.not-a-token-of-this-server");

  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(log, Contains("Successfully set root token"));
  EXPECT_EQ(countRequests("GET", kMethods), 2u);
  const std::string regenerated = vault::token(*client);
  EXPECT_NE(regenerated, rootToken);
  EXPECT_TRUE(model.isRootToken(regenerated));
  // The regenerated token is the run's own, to be revoked at its end.
  EXPECT_THAT(own.obtained, ElementsAre(regenerated));
  EXPECT_EQ(roleCertificate(), fileText(certFile()));
  expectNoSecretsLogged();
}

TEST_F(CertAuth, PermissionDeniedWithTooFewStoredKeysEndsTheRunBeforeAnyWrite) {
  ScopedEnv storeKey(seal::kStoreKeyEnv, seal::testing::kTestKeyBase64);
  ScopedEnv noKeyFile(seal::kStoreKeyFileEnv, "");
  struct Case {
    size_t stored;  // keys in the store; 0: no store file
    bool storeError;
    const char* storeKey = seal::testing::kTestKeyBase64;
  } cases[] = {{2, false}, {1, true}, {0, true}, {5, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored << " keys, store key [" << c.storeKey << "]");
    std::filesystem::remove(config.seal.keyStorePath);
    if (c.stored > 0) {
      ASSERT_TRUE(logged([&] {
        return seal::cstorew(config.seal.keyStorePath, seal::testing::kTestKey,
                             std::vector<std::string>(keys.begin(), keys.begin() + c.stored));
      }));
    }
    vault::setToken(*client, "hvs.not-a-token-of-this-server");
    clearJournal();

    ScopedEnv runKey(seal::kStoreKeyEnv, c.storeKey);
    Result<void> done = setUp();
    const std::string ending = seal::testing::endingLine(done);
    if (c.storeError) {
      EXPECT_THAT(ending, StartsWith("Failed to retrieve user keys: "));
      EXPECT_GT(ending.size(), std::string("Failed to retrieve user keys: ").size());
      EXPECT_NE(ending, "Failed to retrieve user keys: <nil>");
    } else {
      EXPECT_EQ(ending, "Failed to retrieve user keys: <nil>");
    }
    if (*c.storeKey == '\0') {
      EXPECT_THAT(ending, HasSubstr(seal::kStoreKeyEnv));
    }
    EXPECT_THAT(writes(), IsEmpty());
    expectNoSecretsLogged();
  }
}

// OpenBao's default listener refuses the unauthenticated generate-root
// endpoints (405): the run ends saying what the server needs, writing nothing.
TEST_F(CertAuth, PermissionDeniedOnAServerRefusingGenerateRootSaysWhatItNeeds) {
  ScopedEnv storeKey(seal::kStoreKeyEnv, seal::testing::kTestKeyBase64);
  ScopedEnv noKeyFile(seal::kStoreKeyFileEnv, "");
  ASSERT_TRUE(logged([&] { return seal::cstorew(config.seal.keyStorePath, seal::testing::kTestKey, keys); }));
  vault::setToken(*client, "hvs.not-a-token-of-this-server");
  fake.answer("PUT", "/v1/sys/generate-root/attempt", 405, refusal("unsupported operation"));
  clearJournal();

  Result<void> done = setUp();
  EXPECT_EQ(seal::testing::endingLine(done), seal::generateRootRefusedError().message);
  EXPECT_THAT(seal::testing::endingLine(done), HasSubstr("disable_unauthed_generate_root_endpoints = false"));
  EXPECT_THAT(log, Contains(StartsWith("Failed to regenerate root token: ")));
  // Nothing but the refused attempt.
  EXPECT_THAT(writes(), ::testing::ElementsAre("PUT /v1/sys/generate-root/attempt"));
  EXPECT_EQ(seal::cstorer(config.seal.keyStorePath, seal::testing::kTestKey).keys, keys);
  expectNoSecretsLogged();
}

}  // namespace
}  // namespace sealkeep::auth
