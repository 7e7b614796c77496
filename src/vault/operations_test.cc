// The server operations against answers scripted in-process: what each
// sends, and what it makes of what comes back.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/answer_testing.h"
#include "tests/support/fake_vault.h"
#include "vault/auth_login.h"
#include "vault/client.h"
#include "vault/print.h"
#include "vault/sys.h"

namespace sealkeep::vault {
namespace {

using sealkeep::testing::recordOf;

using testing::FakeVault;

const std::string kUrl(FakeVault::kAddress);

TEST(OperationsTest, ReadListAndWriteSendTheirRequestsAndDecodeTheAnswers) {
  FakeVault fake;
  fake.answer("PUT", "/v1/secret/data/webapp/app", 200, R"({"data":{"version":3}})");
  fake.answer("GET", "/v1/secret/data/webapp/app", 200, R"({"data":{"data":{"user":"u1"},"metadata":{}}})");
  fake.answer("GET", "/v1/secret/metadata/webapp", 200, R"({"data":{"keys":["app","db/"]}})");
  Client client = fake.client("hvs.app");

  Answer written = write(client, "secret/data/webapp/app", {{"data", JsonObject{{"user", "u1"}}}});
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(recordOf(written) && recordOf(written)->Data);
  EXPECT_EQ(printValue(recordOf(written)->Data->at("version")), "3");

  Answer readBack = read(client, "/secret/data/webapp/app");
  ASSERT_TRUE(readBack) << readBack.error().message;
  ASSERT_TRUE(recordOf(readBack) && recordOf(readBack)->Data);
  EXPECT_EQ(toJsonText(recordOf(readBack)->Data->at("data")), R"({"user":"u1"})");

  Answer listed = list(client, "secret/metadata/webapp");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_TRUE(recordOf(listed) && recordOf(listed)->Data);
  EXPECT_EQ(toJsonText(recordOf(listed)->Data->at("keys")), R"(["app","db/"])");

  const auto& seen = fake.journal();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, R"({"data":{"user":"u1"}})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/secret/data/webapp/app");
  EXPECT_FALSE(seen[1].body);
  EXPECT_EQ(seen[2].query, "list=true");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("X-Vault-Token"), "hvs.app") << request.path;
    EXPECT_EQ(request.header("X-Vault-Request"), "true") << request.path;
    EXPECT_FALSE(request.hasHeader("X-Vault-Wrap-TTL")) << request.path;
  }
  EXPECT_TRUE(fake.unused().empty());
}

TEST(OperationsTest, FailedAndUnreadableAnswersBecomeErrorsOfTheirKind) {
  struct Case {
    long status;
    std::string body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {403, R"({"errors":["permission denied"]})", ErrorKind::denied,
       "Error making API request.\n\nURL: GET " + kUrl +
           "/v1/secret/data/x\nCode: 403. Errors:\n\n* permission denied"},
      {400, R"({"errors":["bad path"]})", ErrorKind::server,
       "Error making API request.\n\nURL: GET " + kUrl + "/v1/secret/data/x\nCode: 400. Errors:\n\n* bad path"},
      {502, "<html>bad gateway</html>", ErrorKind::server,
       "Error making API request.\n\nURL: GET " + kUrl +
           "/v1/secret/data/x\nCode: 502. Raw Message:\n\n"
           "<html>bad gateway</html>"},
      {200, R"({"data":)", ErrorKind::parse, "invalid JSON at byte offset 8: invalid value"},
      {200, R"({"data":[1,2]})", ErrorKind::parse,
       "json: cannot unmarshal array into field VaultResponse.data of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    FakeVault fake;
    fake.answer("GET", "/v1/secret/data/x", c.status, c.body);
    Client client = fake.client("hvs.app");
    Answer answer = read(client, "secret/data/x");
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().kind, c.kind) << c.body << ": " << answer.error().message;
    EXPECT_EQ(answer.error().message, c.message);
  }
}

TEST(OperationsTest, MissingPathIsNothingForAReadAndAnErrorForAWrite) {
  FakeVault fake;
  fake.answer("GET", "/v1/secret/data/gone", 404, R"({"errors":[]})");
  fake.answer("PUT", "/v1/secret/data/gone", 404, R"({"errors":[]})");
  Client client = fake.client();
  Answer readGone = read(client, "secret/data/gone");
  EXPECT_TRUE(readGone && !*readGone);
  Answer writeGone = write(client, "secret/data/gone", {});
  ASSERT_FALSE(writeGone);
  EXPECT_EQ(writeGone.error().kind, ErrorKind::notFound);
  // No token was set: none is sent.
  for (const auto& request : fake.journal()) EXPECT_FALSE(request.hasHeader("X-Vault-Token"));
}

TEST(OperationsTest, LostConnectionsAndUnscriptedRequestsAreTransportErrors) {
  FakeVault fake;
  fake.failWith("GET", "/v1/sys/health", "Get \"" + kUrl + "/v1/sys/health\": connection reset");
  Client client = fake.client();
  auto health = sysHealth(client);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, ErrorKind::transport);
  EXPECT_EQ(health.error().message, "Get \"" + kUrl + "/v1/sys/health\": connection reset");

  Answer unscripted = read(client, "sys/mounts");
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error().kind, ErrorKind::transport);
  EXPECT_EQ(unscripted.error().message, "no answer scripted for GET /v1/sys/mounts");
  EXPECT_EQ(fake.journal().size(), 2u);
}

TEST(OperationsTest, RespondersAnswerFromTheRequestOnceOrAsOftenAsAsked) {
  FakeVault fake;
  fake.respond("PUT", "/v1/secret/data/echo", [](const FakeVault::Seen& seen) {
    return FakeVault::Reply{200, R"({"data":{"sent":)" + seen.body.value_or("null") + "}}", ""};
  });
  int polls = 0;
  fake.respondAlways("GET", "/v1/sys/health", [&polls](const FakeVault::Seen&) {
    ++polls;
    return FakeVault::Reply{200, R"({"initialized":true,"sealed":false})", ""};
  });
  fake.answer("GET", "/v1/sys/health", 299, R"({"initialized":true,"sealed":true})");
  Client client = fake.client();

  Answer echoed = write(client, "secret/data/echo", {{"k", "v"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(toJsonText(recordOf(echoed)->Data->at("sent")), R"({"k":"v"})");
  EXPECT_FALSE(write(client, "secret/data/echo", {}));  // answered once only

  // What is scripted once goes first; the standing responder after it.
  auto first = sysHealth(client);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->Sealed);
  for (int i = 0; i < 3; ++i) {
    auto later = sysHealth(client);
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_FALSE(later->Sealed);
  }
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(fake.unused().empty());
}

TEST(OperationsTest, HealthCounts429AsAnAnswerOnItsOwnPathAlone) {
  FakeVault fake;
  fake.answer("GET", "/v1/sys/health", 429, R"({"initialized":true,"sealed":false,"standby":true})");
  fake.answer("GET", "/v1/sys/seal-status", 429, "{}");
  Client client = fake.client();
  auto health = sysHealth(client);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_TRUE(health->Standby);
  EXPECT_FALSE(sysSealStatus(client));
}

TEST(OperationsTest, KubernetesLoginCarriesTheNewTokenOnwards) {
  FakeVault fake;
  fake.answer("PUT", "/v1/auth/kubernetes/login", 200, R"({"auth":{"client_token":"hvs.app"}})");
  fake.answer("GET", "/v1/secret/data/webapp/app", 200, R"({"data":{"data":{}}})");
  fake.answer("PUT", "/v1/auth/kubernetes/login", 200, R"({"auth":{"client_token":""}})");
  Client client = fake.client("hvs.before");

  Answer login = kubernetesLogin(client, {.role = "webapp", .jwt = "eyJ.jwt.sig"});
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(token(client), "hvs.app");
  read(client, "secret/data/webapp/app");

  // An answer without a token is an error and changes nothing.
  Answer empty = kubernetesLogin(client, {.role = "webapp", .jwt = "eyJ.jwt.sig"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "response did not return ClientToken, client token not set");
  EXPECT_EQ(token(client), "hvs.app");

  const auto& seen = fake.journal();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-Vault-Token"), "hvs.before");
  EXPECT_EQ(seen[0].body, R"({"jwt":"eyJ.jwt.sig","role":"webapp"})");
  EXPECT_EQ(seen[1].header("X-Vault-Token"), "hvs.app");
  EXPECT_TRUE(fake.unused().empty());
}

}  // namespace
}  // namespace sealkeep::vault
