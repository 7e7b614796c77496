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

using sealkeep::testing::refusal;
using sealkeep::testing::req;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kMethods[] = "/v1/sys/auth";
constexpr char kMethod[] = "/v1/sys/auth/kubernetes";
constexpr char kConfig[] = "/v1/auth/kubernetes/config";
constexpr char kPolicy[] = "/v1/sys/policy/quorvel-policy";
constexpr char kRole[] = "/v1/auth/kubernetes/role/webapp";

// A CA certificate of another cluster, with a key of its own.
std::string otherClusterCa() {
  return testing::certPem(testing::makeCaCert(testing::testKey(testing::KeyKind::p256).get(), true).get());
}

// The role "webapp" as the tool writes it.
JsonObject toolRole() {
  return {{"bound_service_account_names", "default"},
          {"bound_service_account_namespaces", "default"},
          {"policies", "quorvel-policy"},
          {"ttl", "24h"}};
}

class KubeAuth : public sealkeep::testing::AuthServerTest {
 protected:
  // The whole setup as a run makes it: the method and its pieces, then the role.
  Result<void> setUp() {
    return logged([&]() -> Result<void> {
      SK_ASSIGN_OR_RETURN(const KubeSetup found, setKubeAuthConfig(client, rootToken, config));
      return writeKubeRole(client, rootToken, found);
    });
  }
  void configure() {
    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    clearJournal();
  }
  void TearDown() override { EXPECT_THAT(fake.unused(), IsEmpty()); }
};

TEST_F(KubeAuth, FreshServerGetsMethodConfigPolicyAndRole) {
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  // The configuration write answers without a record, so it is read back;
  // the role is read directly, with no listing of the method's roles.
  EXPECT_THAT(requests(), ElementsAre(req("GET", kMethods), req("PUT", kMethod), req("GET", kConfig),
                                      req("PUT", kConfig), req("GET", kConfig), req("GET", kPolicy),
                                      req("PUT", kPolicy), req("GET", kRole), req("PUT", kRole), req("GET", kRole)));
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
  EXPECT_THAT(log, Not(Contains(HasSubstr("differs from what the application needs"))));
  EXPECT_THAT(log.back(), StartsWith("Successfully created role: &{"));
  expectNotLogged({rootToken.text});
}

// Everything as the tool writes it, as a server shows it back: nothing is
// written again. The CA file is still read, to compare: without it the run
// ends, before any write.
TEST_F(KubeAuth, ConfiguredServerGetsNothingWrittenButTheCaFileIsRead) {
  configure();
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_THAT(log, Contains(StartsWith("kubernetes auth settings: map[")));
  EXPECT_THAT(log, Contains(StartsWith("Kube config exists: &{")));
  EXPECT_THAT(log, Contains(StartsWith("Existing access policy: &{")));
  EXPECT_THAT(log.back(), StartsWith("Existing role: &{"));

  std::filesystem::remove(config.kubeCaCertPath);
  clearJournal();
  EXPECT_THAT(seal::testing::endingLine(setUp()), StartsWith("Can't read ca cert file: "));
  EXPECT_THAT(writes(), IsEmpty());
}

// What changed on a configured server (or in the pod's CA file) is written
// back as the application needs it, saying which fields differed; the run
// after finds nothing to write. The same values given by the fields' new
// names ("token_policies", "token_ttl" in seconds) are no change.
TEST_F(KubeAuth, DriftedPiecesAreWrittenAgain) {
  const std::string otherCa = otherClusterCa();
  ASSERT_NE(otherCa, clusterCa);
  // Writes `body` at `path` (below /v1/) as someone else would.
  auto written = [this](const char* path, JsonObject body) {
    return [this, path, body] {
      ASSERT_TRUE(vault::write(client, rootToken, std::string(path).substr(std::string_view("/v1/").size()), body));
    };
  };
  auto role = [](const JsonObject& changed) { return sealkeep::testing::withChanges(toolRole(), changed); };
  const std::string differs = " differs from what the application needs (";
  struct Case {
    const char* name;
    std::function<void()> drift;
    const char* path;  // written back; null when nothing is
    std::string line;
  } cases[] = {
      {"the pod's CA file", [&] { std::ofstream(config.kubeCaCertPath, std::ios::trunc) << otherCa; }, kConfig,
       "The kubernetes auth configuration" + differs + "kubernetes_ca_cert): writing it again"},
      {"the server's configuration",
       written(kConfig, {{"kubernetes_host", "https://10.0.0.1:6443"}, {"kubernetes_ca_cert", clusterCa}}), kConfig,
       "The kubernetes auth configuration" + differs +
           "kubernetes_host, kubernetes_ca_cert and issuer): writing it again"},
      {"policy text", written(kPolicy, {{"policy", R"(path "secret/*" { capabilities = ["read"] })"}}), kPolicy,
       "The access policy quorvel-policy differs from what the application needs: writing it again"},
      {"role policies", written(kRole, role({{"policies", "default"}})), kRole,
       "The role webapp" + differs + "policies): writing it again"},
      {"role ttl", written(kRole, role({{"ttl", "1h"}})), kRole,
       "The role webapp" + differs + "ttl): writing it again"},
      {"role bindings",
       written(kRole,
               role({{"bound_service_account_names", "web,default"}, {"bound_service_account_namespaces", "apps"}})),
       kRole,
       "The role webapp" + differs +
           "bound_service_account_names and bound_service_account_namespaces): writing it again"},
      {"role by the new names",
       written(kRole, role({{"policies", nullptr},
                            {"ttl", nullptr},
                            {"token_policies", "quorvel-policy"},
                            {"token_ttl", JsonNumber{"86400"}}})),
       nullptr, ""},
  };
  configure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.drift();
    clearJournal();

    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    if (!c.path) {
      EXPECT_THAT(writes(), IsEmpty());
      EXPECT_THAT(log, Not(Contains(HasSubstr("differs"))));
      continue;
    }
    EXPECT_THAT(writes(), ElementsAre(req("PUT", c.path)));
    EXPECT_THAT(log, Contains(c.line));

    clearJournal();
    ASSERT_TRUE(setUp());
    EXPECT_THAT(writes(), IsEmpty());
  }
  // The CA text now on the server is the file's.
  EXPECT_EQ(model.kubernetesConfigMember("kubernetes_ca_cert"), otherCa);
}

// The role "webapp" is what the application logs in with: roles of other
// names, whatever they hold, do not stand in for it.
TEST_F(KubeAuth, AnotherRoleDoesNotStopWebappBeingWritten) {
  model.enableAuth("kubernetes/", "kubernetes");
  const JsonObject another{{"bound_service_account_names", JsonArray{"x"}},
                           {"bound_service_account_namespaces", JsonArray{"y"}}};
  model.kubernetesRoles["another-app"] = another;
  ASSERT_TRUE(setUp());
  EXPECT_EQ(countRequests("PUT", kRole), 1u);
  EXPECT_THAT(log.back(), StartsWith("Successfully created role: &{"));
  EXPECT_EQ(model.kubernetesRoles.at("another-app"), another);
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
  fake.answer("GET", kPolicy, 500, refusal("policy unavailable"));
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(lineStarting("Failed to write kube auth config: "), HasSubstr("config refused"));
  EXPECT_THAT(lineStarting("Error getting policy: "), HasSubstr("policy unavailable"));
  EXPECT_THAT(writes(), ElementsAre(req("PUT", kMethod), req("PUT", kConfig)));
  EXPECT_EQ(log.back(), std::string("Not writing the role \"webapp\" while the setup is incomplete (the kubernetes "
                                    "auth configuration was not written; the access policy could not be read): run "
                                    "the tool again"));
}

// A role read that fails other than by a refusal comes back as it is: the
// sequence ends the run with it.
TEST_F(KubeAuth, FailedRoleReadIsReturnedWithoutEndingTheRun) {
  fake.answer("GET", kRole, 500, refusal("storage unavailable"));
  Result<void> done = setUp();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_EQ(done.error().kind, ErrorKind::server);
  EXPECT_THAT(done.error().message, HasSubstr("storage unavailable"));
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
      {"Failed to get role just created: ",
       [&] {
         // The first read finds no role; the one after the write fails.
         model.serveOnce(fake, "GET", kRole);
         fake.answer("GET", kRole, 400, refusal("role hidden"));
       }},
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

// Another method at kubernetes/ is not the tool's to replace: the run ends
// naming it, before anything is written.
TEST_F(KubeAuth, MethodOfAnotherTypeAtKubernetesEndsTheRun) {
  model.enableAuth("kubernetes/", "jwt");
  Result<void> done = setUp();
  EXPECT_EQ(seal::testing::endingLine(done),
            "An auth method of type \"jwt\" is mounted at kubernetes/, where the application's kubernetes auth "
            "method belongs: move or remove it, or mount kubernetes auth there");
  EXPECT_THAT(requests(), ElementsAre(req("GET", kMethods)));
}

// A refusal at any request of the setup on a fresh server.
struct Refusal {
  const char* name;
  const char* method;
  const char* path;
  size_t earlier;    // requests of the same method and path the model answers first
  const char* line;  // before the server's message
};

class KubeRefusal : public KubeAuth, public ::testing::WithParamInterface<Refusal> {};

// The refusal comes back as it is (the sequence mends it with a root token
// and sets up again), after the step's line; nothing follows it.
TEST_P(KubeRefusal, IsReturnedWithoutEndingTheRunAndNothingFollows) {
  const Refusal& c = GetParam();
  for (size_t i = 0; i < c.earlier; ++i) model.serveOnce(fake, c.method, c.path);
  fake.answer(c.method, c.path, 403, refusal("permission denied"));

  expectRefusalReturned(setUp(), c.method, c.path, c.earlier, c.line);
  expectNotLogged({rootToken.text});
}

INSTANTIATE_TEST_SUITE_P(
    EveryRequest, KubeRefusal,
    ::testing::Values(Refusal{"MethodList", "GET", kMethods, 0, "Error reading auth method enabled: "},
                      Refusal{"MethodEnable", "PUT", kMethod, 0, "Failed to set kubernetes auth method: "},
                      Refusal{"ConfigRead", "GET", kConfig, 0, "Failed to read kubernetes auth configuration: "},
                      Refusal{"ConfigWrite", "PUT", kConfig, 0, "Failed to write kube auth config: "},
                      Refusal{"ConfigReadBack", "GET", kConfig, 1, "Failed to set auth config for kubernetes: "},
                      Refusal{"PolicyRead", "GET", kPolicy, 0, "Error getting policy: "},
                      Refusal{"PolicyWrite", "PUT", kPolicy, 0, "Failed to create policy: "},
                      Refusal{"RoleRead", "GET", kRole, 0, "Error getting role: "},
                      Refusal{"RoleWrite", "PUT", kRole, 0, "Failed to create role: "},
                      Refusal{"RoleReadBack", "GET", kRole, 1, "Failed to get role just created: "}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sealkeep::auth
