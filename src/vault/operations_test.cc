// The server operations against answers scripted in-process: what each
// sends, and what it makes of what comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/answer_testing.h"
#include "tests/support/fake_vault.h"
#include "tests/support/log_testing.h"
#include "vault/auth_login.h"
#include "vault/client.h"
#include "vault/print.h"
#include "vault/sys.h"
#include "vault/token.h"

namespace sealkeep::vault {
namespace {

using sealkeep::testing::recordOf;

using testing::FakeVault;

// The fake server's base address, which the expected error messages quote.
const std::string kUrl(FakeVault::kAddress);

// One scripted answer per request, in the order sent: the PUT and GET on the same secret, then the
// metadata list.
TEST(OperationsTest, ReadListAndWriteSendTheirRequestsAndDecodeTheAnswers) {
  FakeVault fake;
  fake.answer("PUT", "/v1/secret/data/webapp/app", 200, R"({"data":{"version":3}})");
  fake.answer("GET", "/v1/secret/data/webapp/app", 200, R"({"data":{"data":{"user":"u1"},"metadata":{}}})");
  fake.answer("GET", "/v1/secret/metadata/webapp", 200, R"({"data":{"keys":["app","db/"]}})");
  // The request's token is sent, not the one the environment gave.
  Client client = fake.client("hvs.environment");
  const Token app{"hvs.app"};

  // The data object is expected to go out as compact JSON, as the journal check below shows.
  Answer written = write(client, app, "secret/data/webapp/app", {{"data", JsonObject{{"user", "u1"}}}});
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(recordOf(written) && recordOf(written)->Data);
  EXPECT_EQ(printValue(recordOf(written)->Data->at("version")), "3");

  // The leading slash is expected to make no difference: the journal shows the usual /v1/ path.
  Answer readBack = read(client, app, "/secret/data/webapp/app");
  ASSERT_TRUE(readBack) << readBack.error().message;
  ASSERT_TRUE(recordOf(readBack) && recordOf(readBack)->Data);
  EXPECT_EQ(toJsonText(recordOf(readBack)->Data->at("data")), R"({"user":"u1"})");

  // A list is expected to go out as a GET with list=true in the query.
  Answer listed = list(client, app, "secret/metadata/webapp");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_TRUE(recordOf(listed) && recordOf(listed)->Data);
  EXPECT_EQ(toJsonText(recordOf(listed)->Data->at("keys")), R"(["app","db/"])");

  // The journal keeps every request in arrival order, with its method, path, query, headers and
  // body.
  const auto& seen = fake.journal();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, R"({"data":{"user":"u1"}})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/secret/data/webapp/app");
  // A read sends no body at all, not an empty one.
  EXPECT_FALSE(seen[1].body);
  EXPECT_EQ(seen[2].query, "list=true");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("X-Vault-Token"), "hvs.app") << request.path;
    EXPECT_EQ(request.header("X-Vault-Request"), "true") << request.path;
    // No response wrapping is requested by any of the three.
    EXPECT_FALSE(request.hasHeader("X-Vault-Wrap-TTL")) << request.path;
  }
  // Every scripted answer was consumed, so each expected request was made.
  EXPECT_TRUE(fake.unused().empty());
}

// Each case scripts one GET and expects the read to fail with the given kind and exact message.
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
  // 403 maps to denied, while 400 and 502 are server errors; the 502 body is not JSON, so it is
  // quoted as a raw message. Offset 8 is the end of the eight-byte body {"data":. An array where
  // the data object belongs is also a parse error.
  for (const Case& c : cases) {
    // A fresh fake for each case, so an answer left over from one case cannot answer the next.
    FakeVault fake;
    fake.answer("GET", "/v1/secret/data/x", c.status, c.body);
    Client client = fake.client();
    Answer answer = read(client, Token{"hvs.app"}, "secret/data/x");
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().kind, c.kind) << c.body << ": " << answer.error().message;
    EXPECT_EQ(answer.error().message, c.message);
  }
}

// A 404 whose errors list is empty answers both the read and the write.
TEST(OperationsTest, MissingPathIsNothingForAReadAndAnErrorForAWrite) {
  FakeVault fake;
  fake.answer("GET", "/v1/secret/data/gone", 404, R"({"errors":[]})");
  fake.answer("PUT", "/v1/secret/data/gone", 404, R"({"errors":[]})");
  Client client = fake.client("hvs.environment");
  Answer readGone = read(client, Token{}, "secret/data/gone");
  // The read succeeds but holds no record: for a read, a missing path is simply nothing.
  EXPECT_TRUE(readGone && !*readGone);
  Answer writeGone = write(client, Token{}, "secret/data/gone", {});
  ASSERT_FALSE(writeGone);
  // The same 404 on a write is a notFound error.
  EXPECT_EQ(writeGone.error().kind, ErrorKind::notFound);
  // An empty token sends none, whatever the environment gave.
  ASSERT_EQ(fake.journal().size(), 2u);
  // The client was given an environment token, yet Token{} sends no token header.
  for (const auto& request : fake.journal()) EXPECT_FALSE(request.hasHeader("X-Vault-Token"));
}

// A dropped connection and a request with no scripted answer are both expected as transport
// errors.
TEST(OperationsTest, LostConnectionsAndUnscriptedRequestsAreTransportErrors) {
  FakeVault fake;
  // failWith makes this request fail as if the connection broke, with this exact message.
  fake.failWith("GET", "/v1/sys/health", "Get \"" + kUrl + "/v1/sys/health\": connection reset");
  Client client = fake.client();
  auto health = sysHealth(client);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, ErrorKind::transport);
  EXPECT_EQ(health.error().message, "Get \"" + kUrl + "/v1/sys/health\": connection reset");

  // Nothing is scripted for sys/mounts, so the fake fails the request with a message naming it.
  Answer unscripted = read(client, Token{}, "sys/mounts");
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error().kind, ErrorKind::transport);
  EXPECT_EQ(unscripted.error().message, "no answer scripted for GET /v1/sys/mounts");
  // Both requests are journaled even though neither got an answer.
  EXPECT_EQ(fake.journal().size(), 2u);
}

// A respond handler answers once from the request it sees; respondAlways answers every matching
// request after the scripted ones.
TEST(OperationsTest, RespondersAnswerFromTheRequestOnceOrAsOftenAsAsked) {
  FakeVault fake;
  fake.respond("PUT", "/v1/secret/data/echo", [](const FakeVault::Seen& seen) {
    // The reply embeds the request body, so the echoed data shows exactly what was sent.
    return FakeVault::Reply{200, R"({"data":{"sent":)" + seen.body.value_or("null") + "}}", ""};
  });
  int polls = 0;
  // Counts its calls in polls, which is checked after the loop.
  fake.respondAlways("GET", "/v1/sys/health", [&polls](const FakeVault::Seen&) {
    ++polls;
    return FakeVault::Reply{200, R"({"initialized":true,"sealed":false})", ""};
  });
  // Scripted after the standing responder, yet expected to answer first.
  fake.answer("GET", "/v1/sys/health", 299, R"({"initialized":true,"sealed":true})");
  Client client = fake.client();

  Answer echoed = write(client, Token{}, "secret/data/echo", {{"k", "v"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(toJsonText(recordOf(echoed)->Data->at("sent")), R"({"k":"v"})");
  // The once-only responder is spent, and nothing else answers this path.
  EXPECT_FALSE(write(client, Token{}, "secret/data/echo", {}));  // answered once only

  // What is scripted once goes first; the standing responder after it.
  auto first = sysHealth(client);
  ASSERT_TRUE(first) << first.error().message;
  // The 299 answer is accepted as a health answer; its sealed flag comes through.
  EXPECT_TRUE(first->Sealed);
  for (int i = 0; i < 3; ++i) {
    auto later = sysHealth(client);
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_FALSE(later->Sealed);
  }
  // The first health call took the scripted answer, so the responder ran three times, not four.
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(fake.unused().empty());
}

// A 429 from sys/health can carry a real health body; the test expects it to count as an answer
// only there.
TEST(OperationsTest, HealthCounts429AsAnAnswerOnItsOwnPathAlone) {
  FakeVault fake;
  // Answers for one path are used in the order scripted: a health body, then a quota error, then
  // an empty object.
  fake.answer("GET", "/v1/sys/health", 429, R"({"initialized":true,"sealed":false,"standby":true})");
  fake.answer("GET", "/v1/sys/seal-status", 429, "{}");
  // A quota's 429 on the health is an error, not a health of any kind.
  fake.answer("GET", "/v1/sys/health", 429, R"({"errors":["request path \"sys/health\": rate limit quota exceeded"]})");
  fake.answer("GET", "/v1/sys/health", 429, "{}");
  Client client = fake.client();
  auto health = sysHealth(client);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_TRUE(health->Standby);
  // The same status on seal-status is rate limiting, not an answer.
  auto status = sysSealStatus(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::rateLimited);
  // Neither the quota error nor the empty object counts as a health answer.
  for (int i = 0; i < 2; ++i) {
    auto limited = sysHealth(client);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ErrorKind::rateLimited);
  }
}

// A login answer should hand back the new token without any token being sent on the login itself.
TEST(OperationsTest, KubernetesLoginAnswersTheNewTokenAndSendsNone) {
  FakeVault fake;
  // The first login returns a token; the one scripted after the read returns an empty token.
  fake.answer("PUT", "/v1/auth/kubernetes/login", 200, R"({"auth":{"client_token":"hvs.app"}})");
  fake.answer("GET", "/v1/secret/data/webapp/app", 200, R"({"data":{"data":{}}})");
  fake.answer("PUT", "/v1/auth/kubernetes/login", 200, R"({"auth":{"client_token":""}})");
  Client client = fake.client("hvs.before");

  Answer login = kubernetesLogin(client, {.role = "webapp", .jwt = "eyJ.jwt.sig"});
  ASSERT_TRUE(login) << login.error().message;
  ASSERT_TRUE(recordOf(login) && recordOf(login)->Auth);
  // Later requests get the token from the answer, passed explicitly rather than held by the
  // client.
  const Token app{recordOf(login)->Auth->ClientToken};
  EXPECT_EQ(app.text, "hvs.app");
  EXPECT_TRUE(read(client, app, "secret/data/webapp/app"));

  // An answer without a token is an error.
  Answer empty = kubernetesLogin(client, {.role = "webapp", .jwt = "eyJ.jwt.sig"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "response did not return ClientToken, client token not set");
  // Neither login touched the client: it gives the environment's token still.
  EXPECT_EQ(environmentToken(client), Token{"hvs.before"});

  // Three requests in order: a login, the read, and a second login.
  const auto& seen = fake.journal();
  ASSERT_EQ(seen.size(), 3u);
  // A login is sent without a token, the environment's included.
  EXPECT_FALSE(seen[0].hasHeader("X-Vault-Token"));
  EXPECT_FALSE(seen[2].hasHeader("X-Vault-Token"));
  // The body holds exactly the jwt and the role.
  EXPECT_EQ(seen[0].body, R"({"jwt":"eyJ.jwt.sig","role":"webapp"})");
  // The read carries the token the first login returned.
  EXPECT_EQ(seen[1].header("X-Vault-Token"), "hvs.app");
  EXPECT_TRUE(fake.unused().empty());
}

// The log lines written while `step` runs, without their date and time.
template <typename Step>
std::vector<std::string> loggedBy(Step step) {
  // Captures log output only while step runs. take hands back the text, and logMessages strips the
  // timestamps.
  ScopedLogCapture capture;
  step();
  return testing::logMessages(capture.take());
}

// Each warning in a successful answer should become one log line naming the method and path; a 404
// read logs nothing.
TEST(OperationsTest, EachWarningOfASuccessfulAnswerIsLoggedOnce) {
  // Longer than the 4096-byte cut, so the truncation is exercised.
  const std::string longWarning(10000, 'w');
  const std::string warned = R"({"data":{"k":"v"},"warnings":["first","second"]})";
  struct Case {
    std::string name;
    std::function<Answer(Client&)> step;
    long status;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"read",
       [](Client& c) { return read(c, Token{"hvs.app"}, "secret/data/x"); },
       200,
       warned,
       {"Vault warns on GET secret/data/x: first", "Vault warns on GET secret/data/x: second"}},
      {"list",
       [](Client& c) { return list(c, Token{"hvs.app"}, "secret/data/x"); },
       200,
       warned,
       {"Vault warns on GET secret/data/x: first", "Vault warns on GET secret/data/x: second"}},
      {"write",
       [](Client& c) { return write(c, Token{"hvs.app"}, "secret/data/x", {}); },
       200,
       R"({"warnings":["Endpoint ignored these unrecognized parameters: [a]"]})",
       {"Vault warns on PUT secret/data/x: Endpoint ignored these unrecognized parameters: [a]"}},
      {"line break",
       [](Client& c) { return read(c, Token{}, "secret/data/x"); },
       200,
       R"({"warnings":["one\nFORGED line"]})",
       {"Vault warns on GET secret/data/x: one\n\tFORGED line"}},
      {"long",
       [](Client& c) { return read(c, Token{}, "secret/data/x"); },
       200,
       R"({"warnings":[")" + longWarning + R"("]})",
       {"Vault warns on GET secret/data/x: " + std::string(4096, 'w') + "\u2026 [cut: 10000 bytes in all]"}},
      {"no warnings",
       [](Client& c) { return read(c, Token{}, "secret/data/x"); },
       200,
       R"({"data":{},"warnings":null})",
       {}},
      // A 404 keeps its warnings in the record of a read, unlogged.
      {"404 read", [](Client& c) { return read(c, Token{}, "secret/data/x"); }, 404, R"({"warnings":["w"]})", {}},
  };
  for (const Case& c : cases) {
    FakeVault fake;
    // Only the write case is scripted on PUT; the list, like the reads, is expected as a GET.
    fake.answer(c.name == "write" ? "PUT" : "GET", "/v1/secret/data/x", c.status, c.body);
    Client client = fake.client();
    Answer answer;
    // The answer is assigned inside the step so its logging is captured. The 404 read still counts
    // as a success.
    std::vector<std::string> lines = loggedBy([&] { answer = c.step(client); });
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    // A line break inside a warning should become a newline and a tab. A 10000-byte warning is cut
    // at 4096 bytes, followed by an ellipsis and its full size. A null warnings list logs nothing.
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_TRUE(fake.unused().empty()) << c.name;
  }
}

// lookupSelf should report the accessor and whole seconds left, reading anything of the wrong type
// as empty or zero.
TEST(TokenOperationsTest, LookupSelfGivesTheAccessorAndTheTimeLeft) {
  struct Case {
    std::string body;
    TokenFacts want;
  } cases[] = {
      {R"({"data":{"accessor":"acc.1","ttl":900,"policies":["root"]}})", {"acc.1", 900}},
      {R"({"data":{"accessor":"acc.root","ttl":0}})", {"acc.root", 0}},  // a token that never expires
      {R"({"data":{"accessor":"acc.1"}})", {"acc.1", 0}},
      // A time left that is no whole number is none.
      {R"({"data":{"accessor":"acc.1","ttl":"900"}})", {"acc.1", 0}},
      {R"({"data":{"accessor":"acc.1","ttl":1.5}})", {"acc.1", 0}},
      {R"({"data":{"accessor":7,"ttl":60}})", {"", 60}},
  };
  // A ttl that is missing, a string or a fraction reads as 0. An accessor that is not a string
  // reads as empty.
  for (const Case& c : cases) {
    FakeVault fake;
    fake.answer("GET", "/v1/auth/token/lookup-self", 200, c.body);
    Client client = fake.client("hvs.environment");
    auto facts = lookupSelf(client, Token{"hvs.looked"});
    ASSERT_TRUE(facts) << c.body << ": " << facts.error().message;
    EXPECT_EQ(facts->accessor, c.want.accessor) << c.body;
    EXPECT_EQ(facts->ttlSeconds, c.want.ttlSeconds) << c.body;
    ASSERT_EQ(fake.journal().size(), 1u);
    // The looked-up token is the one passed in, not the environment's.
    EXPECT_EQ(fake.journal()[0].header("X-Vault-Token"), "hvs.looked");
  }
}

// No token data, or a refusal, should make lookupSelf fail.
TEST(TokenOperationsTest, LookupSelfFailsWithoutAnAnswerOrWhenRefused) {
  struct Case {
    long status;
    std::string body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {200, "{}", ErrorKind::parse, "the server said nothing of the token"},
      {204, "", ErrorKind::parse, "the server said nothing of the token"},
      {404, R"({"errors":[]})", ErrorKind::parse, "the server said nothing of the token"},
      {403, R"({"errors":["permission denied"]})", ErrorKind::denied,
       "Error making API request.\n\nURL: GET " + kUrl +
           "/v1/auth/token/lookup-self\nCode: 403. Errors:\n\n* permission denied"},
  };
  // An empty object, a 204 with no body and a 404 all give the same parse error; only the 403
  // keeps the server's message.
  for (const Case& c : cases) {
    FakeVault fake;
    fake.answer("GET", "/v1/auth/token/lookup-self", c.status, c.body);
    Client client = fake.client();
    auto facts = lookupSelf(client, Token{"hvs.looked"});
    ASSERT_FALSE(facts) << c.status << " " << c.body;
    EXPECT_EQ(facts.error().kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(facts.error().message, c.message);
  }
}

// createOrphanToken should return the new token with the accessor and time the server actually
// granted.
TEST(TokenOperationsTest, CreateOrphanTokenGivesTheTokenAndWhatTheServerGranted) {
  FakeVault fake;
  // The server may grant less than asked: 120 s for "15m".
  fake.answer("PUT", "/v1/auth/token/create-orphan", 200,
              R"({"auth":{"client_token":"hvs.orphan","accessor":"acc.orphan","lease_duration":120,)"
              R"("policies":["root"]}})");
  Client client = fake.client("hvs.environment");
  // Captures all log output during the call, so the check below covers every line.
  ScopedLogCapture capture;
  auto issued = createOrphanToken(client, Token{"hvs.root"}, {"root", "admin"}, "15m");
  ASSERT_TRUE(issued) << issued.error().message;
  EXPECT_EQ(issued->token, Token{"hvs.orphan"});
  EXPECT_EQ(issued->facts.accessor, "acc.orphan");
  // Reports the 120 seconds granted, not the fifteen minutes asked for.
  EXPECT_EQ(issued->facts.ttlSeconds, 120);
  EXPECT_EQ(capture.take(), "");  // the new token is never logged

  ASSERT_EQ(fake.journal().size(), 1u);
  EXPECT_EQ(fake.journal()[0].method, "PUT");
  EXPECT_EQ(fake.journal()[0].header("X-Vault-Token"), "hvs.root");
  // The body lists the policies in the given order, then the ttl exactly as given.
  EXPECT_EQ(fake.journal()[0].body, R"({"policies":["root","admin"],"ttl":"15m"})");
}

// A missing or empty token in the answer, or a refusal, should make createOrphanToken fail.
TEST(TokenOperationsTest, CreateOrphanTokenFailsWithoutATokenOrWhenRefused) {
  struct Case {
    long status;
    std::string body;
    ErrorKind kind;
  } cases[] = {
      {200, R"({"auth":{"client_token":"","accessor":"acc.1","lease_duration":900}})", ErrorKind::parse},
      {200, R"({"data":{"client_token":"hvs.orphan"}})", ErrorKind::parse},
      {204, "", ErrorKind::parse},
      {403, R"({"errors":["permission denied"]})", ErrorKind::denied},
      {400, R"({"errors":["bad ttl"]})", ErrorKind::server},
  };
  // The parse cases are an empty token, a token under data instead of auth, and no body; each
  // expects the same message.
  for (const Case& c : cases) {
    FakeVault fake;
    fake.answer("PUT", "/v1/auth/token/create-orphan", c.status, c.body);
    Client client = fake.client();
    auto issued = createOrphanToken(client, Token{"hvs.root"}, {"root"}, "15m");
    ASSERT_FALSE(issued) << c.status << " " << c.body;
    EXPECT_EQ(issued.error().kind, c.kind) << c.status << " " << c.body << ": " << issued.error().message;
    if (c.kind == ErrorKind::parse) {
      EXPECT_EQ(issued.error().message, "the server created no token");
    }
  }
}

// revokeAccessor should send the accessor in the body, with the caller's token rather than the
// environment's.
TEST(TokenOperationsTest, RevokeAccessorSendsTheAccessorWithTheGivenToken) {
  struct Case {
    long status;
    std::string body;
    std::optional<ErrorKind> kind;  // none: revoked
  } cases[] = {
      {204, "", std::nullopt},
      // An accessor the server does not know: its token is gone already.
      {400, R"({"errors":["1 error occurred:\n\t* invalid accessor\n\n"]})", ErrorKind::notFound},
      {400, R"({"errors":["invalid accessor"]})", ErrorKind::notFound},
      {403, R"({"errors":["permission denied"]})", ErrorKind::denied},
      {500, R"({"errors":["internal error"]})", ErrorKind::server},
  };
  // An invalid accessor is expected as notFound whether it arrives inside a multi-error text or
  // alone.
  for (const Case& c : cases) {
    FakeVault fake;
    fake.answer("PUT", "/v1/auth/token/revoke-accessor", c.status, c.body);
    Client client = fake.client("hvs.environment");
    auto revoked = revokeAccessor(client, Token{"hvs.root"}, "acc.orphan");
    // Succeeds exactly when no error kind is expected.
    EXPECT_EQ(revoked.has_value(), !c.kind) << c.status << " " << c.body;
    if (!revoked && c.kind) {
      EXPECT_EQ(revoked.error().kind, *c.kind) << c.body << ": " << revoked.error().message;
    }
    ASSERT_EQ(fake.journal().size(), 1u);
    EXPECT_EQ(fake.journal()[0].header("X-Vault-Token"), "hvs.root");
    EXPECT_EQ(fake.journal()[0].body, R"({"accessor":"acc.orphan"})");
  }
}

// revokeSelf should send the token it is given, not the environment's.
TEST(TokenOperationsTest, RevokeSelfSendsTheGivenToken) {
  FakeVault fake;
  fake.answer("PUT", "/v1/auth/token/revoke-self", 204);
  Client client = fake.client("hvs.environment");
  ASSERT_TRUE(revokeSelf(client, Token{"hvs.gone"}));
  ASSERT_EQ(fake.journal().size(), 1u);
  EXPECT_EQ(fake.journal()[0].header("X-Vault-Token"), "hvs.gone");
}

// A client given a namespace (VAULT_NAMESPACE) of `ns`.
Client namespacedClient(FakeVault& fake, std::string ns) {
  // Only the namespace is set; every other option keeps its default.
  http::ClientOptions options;
  options.ns = std::move(ns);
  return fake.client(std::move(options));
}

// The server's own endpoints and the run's own root tokens live in the root
// namespace; everything else goes to the client's.
TEST(NamespaceTest, EachOperationGoesToItsNamespace) {
  // Each case scripts a 204 for its own request and checks the namespace header sent with it.
  struct Case {
    const char* method;
    const char* path;
    std::function<void(Client&)> send;
    bool inNamespace;
  } cases[] = {
      {"GET", "/v1/sys/health", [](Client& c) { (void)sysHealth(c); }, false},
      {"GET", "/v1/sys/seal-status", [](Client& c) { (void)sysSealStatus(c); }, false},
      {"PUT", "/v1/sys/init", [](Client& c) { (void)sysInitAnswer(c, 5, 3); }, false},
      {"PUT", "/v1/sys/unseal", [](Client& c) { (void)sysUnseal(c, "key"); }, false},
      {"PUT", "/v1/sys/unseal", [](Client& c) { (void)sysUnsealReset(c); }, false},
      {"PUT", "/v1/sys/generate-root/attempt", [](Client& c) { (void)sysGenerateRootAttempt(c); }, false},
      {"PUT", "/v1/sys/generate-root/update", [](Client& c) { (void)sysGenerateRootUpdate(c, "key", "nonce"); }, false},
      {"DELETE", "/v1/sys/generate-root/attempt", [](Client& c) { (void)sysGenerateRootCancel(c); }, false},
      {"GET", "/v1/sys/leader", [](Client& c) { (void)read(c, Token{}, "sys/leader", Namespace::root); }, false},
      {"GET", "/v1/auth/token/lookup-self", [](Client& c) { (void)lookupSelf(c, Token{"hvs.root"}); }, false},
      {"PUT", "/v1/auth/token/create-orphan",
       [](Client& c) { (void)createOrphanToken(c, Token{"hvs.root"}, {"root"}, "15m"); }, false},
      {"PUT", "/v1/auth/token/revoke-self", [](Client& c) { (void)revokeSelf(c, Token{"hvs.root"}); }, false},
      {"PUT", "/v1/auth/token/revoke-accessor",
       [](Client& c) { (void)revokeAccessor(c, Token{"hvs.root"}, "accessor"); }, false},
      {"GET", "/v1/sys/auth", [](Client& c) { (void)read(c, Token{"hvs.root"}, "sys/auth"); }, true},
      {"GET", "/v1/auth/cert/certs", [](Client& c) { (void)list(c, Token{"hvs.root"}, "auth/cert/certs"); }, true},
      {"PUT", "/v1/sys/policy/quorvel-policy",
       [](Client& c) {
         (void)write(c, Token{"hvs.root"}, "sys/policy/quorvel-policy", {{"policy", ""}});
       },
       true},
      {"PUT", "/v1/auth/kubernetes/login",
       [](Client& c) { (void)kubernetesLogin(c, {.role = "webapp", .jwt = "eyJ.jwt.sig"}); }, true},
  };
  // Each case answers only its own request, so the journal must hold exactly one entry.
  for (const Case& c : cases) {
    FakeVault fake;
    fake.answer(c.method, c.path, 204);
    Client client = namespacedClient(fake, "team1");
    c.send(client);
    ASSERT_EQ(fake.journal().size(), 1u) << c.path;
    // Root-namespace requests are expected with an empty namespace header, and all others with
    // team1. The Kubernetes login goes to the client's namespace, unlike the token operations.
    EXPECT_EQ(fake.journal()[0].header("X-Vault-Namespace"), c.inNamespace ? "team1" : "") << c.method << " " << c.path;
  }
}

// A namespace the server does not have holds nothing that could work: the
// first request into it ends the run, naming it, a read as much as a write
// and a login. The same answer elsewhere is what it always was.
TEST(NamespaceTest, AMissingNamespaceEndsTheRunNamingIt) {
  // The 404 body that marks a namespace the server does not have.
  const std::string missing = R"({"errors":["namespace not found"]})";
  // line and rest surround the method and path in the expected message.
  const std::string line = "Vault has no namespace \"team9\", which VAULT_NAMESPACE names (";
  const std::string rest =
      " answered 404 \"namespace not found\"): create the namespace with a root token, or correct VAULT_NAMESPACE";
  struct Case {
    const char* method;
    const char* path;
    std::function<Answer(Client&)> send;
  } cases[] = {
      {"GET", "/v1/sys/auth", [](Client& c) { return read(c, Token{"hvs.root"}, "sys/auth"); }},
      {"GET", "/v1/sys/policy", [](Client& c) { return list(c, Token{"hvs.root"}, "sys/policy"); }},
      {"PUT", "/v1/sys/auth/cert", [](Client& c) { return write(c, Token{"hvs.root"}, "sys/auth/cert", {}); }},
      {"PUT", "/v1/auth/kubernetes/login",
       [](Client& c) { return kubernetesLogin(c, {.role = "webapp", .jwt = "eyJ.jwt.sig"}); }},
  };
  // Covers a read, a list, a write and a login, each answered with the missing-namespace 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeVault fake;
    fake.answer(c.method, c.path, 404, missing);
    Client client = namespacedClient(fake, "team9");
    Answer answer = c.send(client);
    ASSERT_FALSE(answer);
    // endsRun marks the error as one that stops the run, on top of its notFound kind.
    EXPECT_TRUE(answer.error().endsRun);
    EXPECT_EQ(answer.error().kind, ErrorKind::notFound);
    // substr(4) drops /v1/, so the first case expects the message to read (GET sys/auth answered
    // 404 "namespace not found") inside the parentheses.
    EXPECT_EQ(answer.error().message, line + c.method + " " + std::string(c.path).substr(4) + rest);
  }

  // Without a namespace, or for the root namespace, the 404 is a missing
  // path: nothing to a read, an error to a write, neither ending the run.
  FakeVault fake;
  fake.answer("GET", "/v1/sys/auth", 404, missing);
  fake.answer("GET", "/v1/sys/leader", 404, missing);
  fake.answer("PUT", "/v1/sys/auth/cert", 404, missing);
  fake.answer("GET", "/v1/secret/data/webapp/x", 404, R"({"errors":[]})");
  // One fake serves both clients, answering each path once.
  Client plain = fake.client();
  Client namespaced = namespacedClient(fake, "team9");
  // Without a namespace the same body is just a missing path, so the read comes back empty.
  Answer nothing = read(plain, Token{"hvs.root"}, "sys/auth");
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_FALSE(*nothing);
  // A root-namespace read is not sent into team9, so its 404 is not read as a missing namespace.
  Answer leader = read(namespaced, Token{}, "sys/leader", Namespace::root);
  ASSERT_TRUE(leader) << leader.error().message;
  Answer written = write(plain, Token{"hvs.root"}, "sys/auth/cert", {});
  ASSERT_FALSE(written);
  // A failed write here is an ordinary error that lets the run go on.
  EXPECT_FALSE(written.error().endsRun);
  // Inside team9, a 404 without the namespace message is an ordinary missing path.
  Answer absent = read(namespaced, Token{"hvs.app"}, "secret/data/webapp/x");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(fake.unused().empty());
}

// durationText should give the shortest hour, minute and second reading of a count of seconds.
TEST(TokenOperationsTest, DurationTextIsTheShortestReading) {
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {
      {-5, "0s"},      {0, "0s"},        {1, "1s"},        {45, "45s"},        {60, "1m"},     {120, "2m"},
      {125, "2m5s"},   {900, "15m"},     {3599, "59m59s"}, {3600, "1h"},       {3660, "1h1m"}, {3601, "1h1s"},
      {5400, "1h30m"}, {3661, "1h1m1s"}, {86400, "24h"},   {90061, "25h1m1s"},
  };
  // The largest unit is hours (86400 is 24h), zero parts are dropped (3601 is 1h1s), and negative
  // counts read as 0s.
  for (const Case& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace sealkeep::vault
