#include "auth/kube_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "auth/policy.h"
#include "tests/support/auth_config_testing.h"
#include "tests/support/auth_testing.h"
#include "tests/support/test_ca.h"

namespace sealkeep::auth {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kMethods[] = "/v1/sys/auth";
constexpr char kMethod[] = "/v1/sys/auth/kubernetes";
constexpr char kConfig[] = "/v1/auth/kubernetes/config";
constexpr char kPolicy[] = "/v1/sys/policy/quorvel-policy";
constexpr char kRoles[] = "/v1/auth/kubernetes/role";
constexpr char kRole[] = "/v1/auth/kubernetes/role/webapp";

std::string req(const char* method, const char* path) { return std::string(method) + " " + path; }

// A refusal as a server words one.
std::string refusal(const char* message) { return std::string(R"({"errors":[")") + message + "\"]}"; }

class KubeAuth : public sealkeep::testing::AuthServerTest {
 protected:
  // The whole setup as a run makes it: the method and its pieces, then the role.
  Result<void> setUp() {
    return logged([&]() -> Result<void> {
      SK_ASSIGN_OR_RETURN(const AuthSetup setup, setKubeAuthConfig(*client, config, {}, unsealed, own));
      return writeKubeRole(*client, setup);
    });
  }
  void configure() {
    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    clearJournal();
  }
  void TearDown() override { EXPECT_THAT(fake.unused(), IsEmpty()); }

  bool unsealed = false;  // whether the run unsealed the server
  seal::OwnRootTokens own;
};

TEST_F(KubeAuth, FreshServerGetsMethodConfigPolicyAndRole) {
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  // The configuration write answers without a record, so it is read back.
  EXPECT_THAT(requests(), ElementsAre(req("GET", kMethods), req("PUT", kMethod), req("GET", kConfig),
                                      req("PUT", kConfig), req("GET", kConfig), req("GET", kPolicy),
                                      req("PUT", kPolicy), req("GET", kRoles), req("PUT", kRole), req("GET", kRole)));
  EXPECT_EQ(onlyBody("PUT", kMethod), R"({"description":"k8s auth for quorvel app deployment","type":"kubernetes"})");
  Result<Json> config = parseJson(onlyBody("PUT", kConfig));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (Json(JsonObject{{"issuer", "https://kubernetes.default.svc.cluster.local"},
                                      {"kubernetes_ca_cert", clusterCa},
                                      {"kubernetes_host", "https://kubernetes.default.svc"}})));
  EXPECT_EQ(onlyBody("PUT", kRole),
            R"({"bound_service_account_names":"default","bound_service_account_namespaces":"default",)"
            R"("policies":"quorvel-policy","ttl":"24h"})");
  EXPECT_EQ(
      onlyBody("PUT", kPolicy),
      R"({"policy":"path \"secret/data/*\" { capabilities = [\"create\", \"read\", \"update\", \"delete\", \"list\"] }"})");

  EXPECT_THAT(log, Contains(StartsWith("Successfully set kubernetes auth settings: ")));
  EXPECT_THAT(log, Contains(StartsWith("Successfully set kube config: &{")));
  EXPECT_THAT(log.back(), StartsWith("Successfully created role: &{"));
  expectNotLogged({rootToken});
}

TEST_F(KubeAuth, ConfiguredServerGetsNothingWrittenAndTheCaFileIsNotRead) {
  configure();
  // Reading it now would end the run.
  std::filesystem::remove(config.kubeCaCertPath);
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_THAT(log, Contains(StartsWith("kubernetes auth settings: map[")));
  EXPECT_THAT(log, Contains(StartsWith("Kube config exists: &{")));
  EXPECT_THAT(log, Contains(StartsWith("Existing access policy: &{")));
  EXPECT_THAT(log.back(), StartsWith("Existing roles: &{"));
}

TEST_F(KubeAuth, RunThatUnsealedRewritesTheConfigWithTheCurrentCa) {
  configure();
  // Another cluster's CA, with a key of its own.
  const std::string other =
      testing::certPem(testing::makeCaCert(testing::testKey(testing::KeyKind::p256).get(), true).get());
  std::ofstream(config.kubeCaCertPath, std::ios::binary | std::ios::trunc) << other;
  ASSERT_NE(other, clusterCa);
  unsealed = true;
  ASSERT_TRUE(setUp());
  EXPECT_THAT(writes(), ElementsAre(req("PUT", kConfig)));
  EXPECT_EQ(model.kubernetesConfigMember("kubernetes_ca_cert"), other);
}

TEST_F(KubeAuth, ExistingRoleOfAnyNameIsLeftAlone) {
  model.enableAuth("kubernetes/", "kubernetes");
  model.kubernetesRoles["another-app"] = {{"bound_service_account_names", JsonArray{"x"}},
                                          {"bound_service_account_namespaces", JsonArray{"y"}}};
  ASSERT_TRUE(setUp());
  EXPECT_EQ(countRequests("PUT", kRole), 0u);
  EXPECT_THAT(log.back(), StartsWith("Existing roles: &{"));
  EXPECT_THAT(log.back(), HasSubstr("another-app"));
}

TEST_F(KubeAuth, EmptyRoleListingRecordCountsAsNoRole) {
  fake.answer("GET", kRoles, 200, R"({"data":{}})");
  ASSERT_TRUE(setUp());
  EXPECT_EQ(countRequests("PUT", kRole), 1u);
  EXPECT_THAT(log.back(), StartsWith("Successfully created role: &{"));
}

TEST_F(KubeAuth, ConfigWriteAnsweredWithARecordIsNotReadBack) {
  fake.answer("PUT", kConfig, 200, R"({"request_id":"config-answer"})");
  ASSERT_TRUE(setUp());
  EXPECT_EQ(countRequests("GET", kConfig), 1u);
  EXPECT_THAT(lineStarting("Successfully set kube config: &{"), HasSubstr("config-answer"));
}

// Only logged, but the role waits for a complete setup: see the certificate
// setup's test of the same.
TEST_F(KubeAuth, FailedConfigWriteAndPolicyReadHoldTheRoleBack) {
  fake.answer("PUT", kConfig, 400, refusal("config refused"));
  fake.answer("GET", kPolicy, 403, refusal("permission denied"));
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(lineStarting("Failed to write kube auth config: "), HasSubstr("config refused"));
  EXPECT_THAT(lineStarting("Error getting policy: "), HasSubstr("permission denied"));
  EXPECT_THAT(writes(), ElementsAre(req("PUT", kMethod), req("PUT", kConfig)));
  EXPECT_EQ(log.back(), std::string("Not writing the role \"webapp\" while the setup is incomplete (the kubernetes "
                                    "auth configuration was not written; the access policy could not be read): run "
                                    "the tool again"));
}

TEST_F(KubeAuth, FailedRoleListingIsReturnedWithoutEndingTheRun) {
  fake.answer("GET", kRoles, 403, refusal("permission denied"));
  Result<void> done = setUp();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_THAT(done.error().message, HasSubstr("permission denied"));
  EXPECT_THAT(log.back(), StartsWith("Error getting role: "));
  EXPECT_EQ(countRequests("PUT", kRole), 0u);
}

TEST_F(KubeAuth, FailuresThatStopTheSetupEndTheRun) {
  const std::string ca = config.kubeCaCertPath;
  struct Case {
    const char* ending;
    std::function<void()> prepare;
  } cases[] = {
      {"Error reading auth method enabled: ", [&] { fake.answer("GET", kMethods, 400, refusal("list refused")); }},
      {"Failed to set kubernetes auth method: ", [&] { fake.answer("PUT", kMethod, 400, refusal("method refused")); }},
      // From here the method exists.
      {"Can't read ca cert file: ", [&] { config.kubeCaCertPath = ca + ".missing"; }},
      {"Failed to set auth config for kubernetes: ",
       [&] {
         // The first read finds no configuration; the one after the write fails.
         model.serveOnce(fake, "GET", kConfig);
         fake.answer("GET", kConfig, 400, refusal("config hidden"));
       }},
      // From here the configuration exists.
      {"Failed to create policy: ", [&] { fake.answer("PUT", kPolicy, 400, refusal("policy refused")); }},
      {"Failed to create role: ", [&] { fake.answer("PUT", kRole, 400, refusal("role refused")); }},
      {"Failed to get role just created: ", [&] { fake.answer("GET", kRole, 400, refusal("role hidden")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    config.kubeCaCertPath = ca;
    clearJournal();
    c.prepare();
    Result<void> done = setUp();
    EXPECT_THAT(seal::testing::endingLine(done), StartsWith(c.ending));
    if (c.ending == std::string("Error reading auth method enabled: ")) {
      EXPECT_THAT(writes(), IsEmpty());
    }
    EXPECT_THAT(fake.unused(), IsEmpty());
  }
}

}  // namespace
}  // namespace sealkeep::auth
