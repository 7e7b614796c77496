#include "auth/cert_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "tests/support/auth_config_testing.h"
#include "tests/support/auth_testing.h"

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
constexpr char kMethod[] = "/v1/sys/auth/cert";
constexpr char kConfig[] = "/v1/auth/cert/config";
constexpr char kPolicy[] = "/v1/sys/policy/quorvel-policy";
constexpr char kRole[] = "/v1/auth/cert/certs/webapp";
const std::string kGenerated = "Successfully created certificate role with generated client certificate: &{";
const std::string kConfigured = "Successfully configured certificate role: &{";

class CertAuth : public sealkeep::testing::AuthServerTest {
 protected:
  // The whole setup as a run makes it: the method and its pieces, then the role.
  Result<void> setUp() {
    return logged([&]() -> Result<void> {
      SK_ASSIGN_OR_RETURN(const CertSetup found, setCertAuthConfig(client, sent, config));
      return writeCertRole(client, sent, config, found);
    });
  }
  void TearDown() override { EXPECT_THAT(fake.unused(), IsEmpty()); }
  // A server set up by an earlier call, with the journal cleared.
  void configure() {
    ASSERT_TRUE(setUp());
    clearJournal();
  }
  std::string certFile() { return config.clientCertPath; }
  std::string keyFile() { return config.clientKeyPath; }
  // The certificate the server's role "webapp" trusts.
  std::string roleCertificate() { return model.roleCertificate("webapp"); }
  // Neither token nor the client key reaches the log.
  void expectNoSecretsLogged() {
    std::vector<std::string> secrets{rootToken.text, sent.text};
    std::string key = fileText(keyFile());
    // One line of the key's base64 body is enough to spot it.
    if (size_t start = key.find('\n'); start != std::string::npos) {
      secrets.push_back(key.substr(start + 1, 64));
    }
    expectNotLogged(secrets);
  }

  vault::Token sent = rootToken;  // the token the setup is handed
};

TEST_F(CertAuth, FreshServerGetsMethodPolicyRoleAndANewCertificate) {
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  // A fresh method's configuration already reads disable_binding false.
  EXPECT_THAT(requests(),
              ElementsAre(req("GET", kMethods), req("PUT", kMethod), req("GET", kConfig), req("GET", kPolicy),
                          req("PUT", kPolicy), req("GET", kRole), req("PUT", kRole), req("GET", kRole)));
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
  // Nothing existed, so nothing "differs".
  EXPECT_THAT(log, Not(Contains(HasSubstr("differs from what the application needs"))));
  EXPECT_THAT(log.back(), StartsWith(kGenerated));
  expectNoSecretsLogged();
}

// Everything as the tool writes it, as a server shows it back: nothing is
// written again, the client pair included.
TEST_F(CertAuth, ConfiguredServerGetsNothingWritten) {
  configure();
  const std::string certificate = fileText(certFile());
  Result<void> done = setUp();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_EQ(fileText(certFile()), certificate);
  EXPECT_EQ(roleCertificate(), certificate);
  EXPECT_THAT(log, Contains(StartsWith("certificate auth settings: map[")));
  EXPECT_THAT(log, Contains(StartsWith("Certificate config exists: &{")));
  EXPECT_THAT(log, Contains(StartsWith("Existing access policy: &{")));
  EXPECT_THAT(log, Contains("Client certificate and key already exist"));
  EXPECT_THAT(log.back(), StartsWith("Certificate role exists: &{"));
  expectNoSecretsLogged();
}

// What someone else changed on a configured server is written back as the
// application needs it, saying which fields differed; the run after finds
// nothing to write. The same values given by the fields' new names
// ("token_policies", "token_ttl" in minutes) are no change.
TEST_F(CertAuth, DriftedPiecesAreWrittenAgain) {
  struct Case {
    const char* name;
    const char* path;  // what the drift writes, and the setup writes back
    std::function<JsonObject()> drifted;
    const char* line;  // "" when nothing is written again
  };
  // The role as the tool writes it, with `changed` members replaced (a null
  // one removed).
  auto role = [&](JsonObject changed) {
    return [this, changed] {
      return sealkeep::testing::withChanges({{"certificate", fileText(certFile())},
                                             {"display_name", "webapp"},
                                             {"policies", "quorvel-policy"},
                                             {"ttl", "24h"}},
                                            changed);
    };
  };
  const Case cases[] = {
      {"binding disabled", kConfig,
       [] {
         return JsonObject{{"disable_binding", true}};
       },
       "The cert auth configuration differs from what the application needs (disable_binding): writing it again"},
      {"policy text", kPolicy,
       [] {
         return JsonObject{{"policy", R"(path "secret/*" { capabilities = ["read"] })"}};
       },
       "The access policy quorvel-policy differs from what the application needs: writing it again"},
      {"role policies", kRole, role({{"policies", "default"}}),
       "The certificate role webapp differs from what the application needs (policies): writing it again"},
      {"role ttl", kRole, role({{"ttl", "1h"}}),
       "The certificate role webapp differs from what the application needs (ttl): writing it again"},
      {"role certificate", kRole, role({{"certificate", clusterCa}}),
       "The certificate role webapp differs from what the application needs (certificate): writing it again"},
      {"role token fields", kRole,
       role({{"policies", nullptr}, {"ttl", nullptr}, {"token_policies", "default"}, {"token_ttl", "30m"}}),
       "The certificate role webapp differs from what the application needs (policies and ttl): writing it again"},
      {"whole role", kRole,
       role({{"certificate", clusterCa}, {"policies", "other"}, {"display_name", "app"}, {"ttl", "1"}}),
       "The certificate role webapp differs from what the application needs (certificate, policies, display_name "
       "and ttl): writing it again"},
      {"role by the new names", kRole,
       role({{"policies", nullptr}, {"ttl", nullptr}, {"token_policies", "quorvel-policy"}, {"token_ttl", "1440m"}}),
       ""},
  };
  configure();
  const std::string certificate = fileText(certFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.path).substr(std::string_view("/v1/").size());
    ASSERT_TRUE(vault::write(client, rootToken, path, c.drifted()));
    clearJournal();

    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    if (*c.line == '\0') {
      EXPECT_THAT(writes(), IsEmpty());
      EXPECT_THAT(log, Not(Contains(HasSubstr("differs"))));
      continue;
    }
    EXPECT_THAT(writes(), ElementsAre(req("PUT", c.path)));
    EXPECT_THAT(log, Contains(std::string(c.line)));
    EXPECT_EQ(fileText(certFile()), certificate);
    EXPECT_EQ(roleCertificate(), certificate);

    clearJournal();
    ASSERT_TRUE(setUp());
    EXPECT_THAT(writes(), IsEmpty());
  }
}

// The role is written last, so a setup that stopped before it (at the
// engine, say) leaves none. The next setup, finding no role or failing to
// read it, keeps the pair the first one issued and writes the role with it:
// a usable pair is never issued anew for want of a role.
TEST_F(CertAuth, PairOfASetupThatStoppedBeforeTheRoleIsKept) {
  struct Case {
    const char* name;
    bool roleReadFails;  // else the role read finds no role
  } cases[] = {
      {"no role", false},
      {"role read failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.certRoles.clear();
    std::filesystem::remove(certFile());
    std::filesystem::remove(keyFile());
    Result<CertSetup> stopped = logged([&] { return setCertAuthConfig(client, sent, config); });
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_TRUE(stopped->setup.clientCertGenerated);
    const std::string certificate = fileText(certFile());
    const std::string key = fileText(keyFile());
    ASSERT_THAT(certificate, StartsWith("-----BEGIN CERTIFICATE-----"));

    if (c.roleReadFails) fake.answer("GET", kRole, 500, refusal("storage unavailable"));
    clearJournal();
    Result<void> done = setUp();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(fileText(certFile()), certificate);
    EXPECT_EQ(fileText(keyFile()), key);
    EXPECT_EQ(roleCertificate(), certificate);
    EXPECT_EQ(countRequests("PUT", kRole), 1u);
    EXPECT_THAT(log, Contains("Client certificate and key already exist"));
    EXPECT_EQ(lineStarting("Error getting certificate role: ").empty(), !c.roleReadFails);
    EXPECT_THAT(log.back(), StartsWith(kConfigured));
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
    // A configuration that differs, so that it is written.
    model.certConfig["disable_binding"] = true;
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
      {"Error reading auth method enabled: ", [&] { fake.answer("GET", kMethods, 400, refusal("list refused")); }},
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
         // A pair to issue, and no CA key to sign it with.
         std::filesystem::remove(certFile());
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

// Another method at cert/ is not the tool's to replace: the run ends naming
// it, before anything is written.
TEST_F(CertAuth, MethodOfAnotherTypeAtCertEndsTheRun) {
  model.enableAuth("cert/", "userpass");
  Result<void> done = setUp();
  EXPECT_EQ(seal::testing::endingLine(done),
            "An auth method of type \"userpass\" is mounted at cert/, where the application's cert auth method "
            "belongs: move or remove it, or mount cert auth there");
  EXPECT_THAT(requests(), ElementsAre(req("GET", kMethods)));
  EXPECT_FALSE(std::filesystem::exists(certFile()));
}

// A token the server does not know (revoked, or of another server) is
// refused at the first request: the refusal comes back for the sequence to
// mend with a root token, nothing written and no certificate issued.
TEST_F(CertAuth, UnknownTokenIsRefusedBeforeAnyWrite) {
  sent = vault::Token{"hvs.not-a-token-of-this-server"};
  Result<void> done = setUp();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_EQ(done.error().kind, ErrorKind::denied);
  EXPECT_THAT(done.error().message, StartsWith("Error reading auth method enabled: "));
  EXPECT_THAT(requests(), ElementsAre(req("GET", kMethods)));
  EXPECT_FALSE(std::filesystem::exists(certFile()));
  expectNoSecretsLogged();
}

// A refusal at any request of the setup on a fresh server.
struct Refusal {
  const char* name;
  const char* method;
  const char* path;
  size_t earlier;          // requests of the same method and path the model answers first
  const char* line;        // before the server's message
  bool issued;             // a client certificate is issued by then
  bool bindingDisabled{};  // the configuration differs, so that it is written
};

class CertRefusal : public CertAuth, public ::testing::WithParamInterface<Refusal> {};

// The refusal comes back as it is (the sequence mends it with a root token
// and sets up again), after the step's line; nothing follows it.
TEST_P(CertRefusal, IsReturnedWithoutEndingTheRunAndNothingFollows) {
  const Refusal& c = GetParam();
  if (c.bindingDisabled) model.certConfig["disable_binding"] = true;
  for (size_t i = 0; i < c.earlier; ++i) model.serveOnce(fake, c.method, c.path);
  fake.answer(c.method, c.path, 403, refusal("permission denied"));

  expectRefusalReturned(setUp(), c.method, c.path, c.earlier, c.line);
  EXPECT_EQ(std::filesystem::exists(certFile()), c.issued);
  expectNoSecretsLogged();
}

INSTANTIATE_TEST_SUITE_P(
    EveryRequest, CertRefusal,
    ::testing::Values(Refusal{"MethodList", "GET", kMethods, 0, "Error reading auth method enabled: ", false},
                      Refusal{"MethodEnable", "PUT", kMethod, 0, "Failed to set certificate auth method: ", false},
                      Refusal{"ConfigRead", "GET", kConfig, 0, "Failed to read cert auth configuration: ", false},
                      Refusal{"ConfigWrite", "PUT", kConfig, 0, "Failed to write cert auth config: ", false, true},
                      Refusal{"PolicyRead", "GET", kPolicy, 0, "Error getting policy: ", false},
                      Refusal{"PolicyWrite", "PUT", kPolicy, 0, "Failed to create policy: ", false},
                      Refusal{"RoleRead", "GET", kRole, 0, "Error getting certificate role: ", false},
                      Refusal{"RoleWrite", "PUT", kRole, 0, "Failed to create certificate role: ", true},
                      Refusal{"RoleReadBack", "GET", kRole, 1, "Failed to get certificate role just created: ", true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sealkeep::auth
