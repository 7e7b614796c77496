/*
 * Tests the vault client against a local test server that writes each request it receives into a
 * journal and answers by rules the tests install. ClientTest uses the server from ServerTest and
 * makes a client that trusts its CA; after the calls, it reads the journal to check methods,
 * paths, headers, bodies, protocol and connection reuse. Other tests start their own server: one
 * that speaks only HTTP/1.1, one they initialise and unseal themselves, or one that TokenTest
 * prepares with a root token. The cases cover error text, decoding of 404, 204 and blank bodies,
 * 429 on health, redirects, header and token checks, TLS, proxies, time limits and refusing plain
 * http.
 */
#include "vault/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "tests/support/answer_testing.h"
#include "tests/support/server_test_base.h"
#include "vault/print.h"
#include "vault/sys.h"
#include "vault/token.h"

namespace sealkeep::vault {
namespace {

using sealkeep::testing::recordOf;

using testing::header;
using testing::journal;
using testing::ScopedEnv;
using testing::text;

class ClientTest : public testing::ServerTest {
 protected:
  // A client trusting the server's test CA.
  std::optional<Client> client() {
    // VAULT_CACERT is set only while getVaultClient runs. The client keeps what it read at
    // creation, as the VAULT_WRAP_TTL cases below show, so later requests still trust the test CA.
    ScopedEnv ca("VAULT_CACERT", server().caCertFile);
    auto made = getVaultClient(server().address);
    EXPECT_TRUE(made) << made.error().message;
    // The failure is already recorded by the EXPECT above; nullopt lets each caller's
    // ASSERT_TRUE(c) stop its test.
    if (!made) return std::nullopt;
    return std::move(*made);
  }

  // Every request the server saw; an unreadable journal fails the test, so
  // that "nothing was sent" cannot pass by accident.
  JsonArray requests() {
    Json all = journal(server());
    // An empty array stands in when the journal can't be read, so a size assertion fails instead
    // of indexing into nothing.
    EXPECT_TRUE(all.asArray()) << "the test server's journal could not be read";
    return all.asArray() ? *all.asArray() : JsonArray{};
  }

  // The absolute URL as it appears in error messages, e.g. server address + "/v1/sys/auth" after
  // "URL: GET ".
  std::string url(std::string_view path) { return server().address + std::string(path); }
};

TEST_F(ClientTest, RequestsReachTheCleanedPathsWithTheirHeaders) {
  // These variables are set before client() makes the client. VAULT_ADDR points at a closed port,
  // yet all five requests reach the test server: the address passed to getVaultClient is the one
  // used.
  ScopedEnv token("VAULT_TOKEN", "hvs.initial");
  ScopedEnv addr("VAULT_ADDR", "https://127.0.0.1:1");
  ScopedEnv ns("VAULT_NAMESPACE", "team/");
  ScopedEnv headers("VAULT_HEADERS", R"({"X-Team":"blue"})");
  auto c = client();
  ASSERT_TRUE(c);
  const Token environment = environmentToken(*c);
  EXPECT_EQ(environment, Token{"hvs.initial"});
  // With and without the leading slash, both reads land on /v1/sys/auth.
  read(*c, environment, "/sys/auth");
  read(*c, environment, "sys/auth");
  // A list goes out as a GET with list=true and carries its own token rather than the
  // environment's.
  list(*c, Token{"hvs.listing"}, "auth/kubernetes/role");
  // An empty Token sends no X-Vault-Token header, and the write is a PUT with the JSON body.
  write(*c, Token{}, "/auth/cert/config", {{"disable_binding", true}});
  {
    // Set after the client exists, so no wrap header is sent; seen[4] checks this.
    ScopedEnv wrap("VAULT_WRAP_TTL", "30s");  // read when a client is made, not later
    read(*c, environment, "sys/mounts");
  }

  JsonArray seen = requests();
  // Five requests: the two reads, the list, the write and the read inside the wrap scope.
  ASSERT_EQ(seen.size(), 5u);
  const char* methods[] = {"GET", "GET", "GET", "PUT", "GET"};
  const char* paths[] = {"/v1/sys/auth", "/v1/sys/auth", "/v1/auth/kubernetes/role", "/v1/auth/cert/config",
                         "/v1/sys/mounts"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(text(seen[i], "method"), methods[i]) << i;
    EXPECT_EQ(text(seen[i], "path"), paths[i]) << i;
    EXPECT_EQ(header(seen[i], "x-vault-request"), "true");
    EXPECT_EQ(header(seen[i], "x-vault-namespace"), "team/");
    EXPECT_EQ(header(seen[i], "x-team"), "blue");
    // Neither Content-Type nor Expect is sent, even for the PUT that has a body.
    EXPECT_FALSE(testing::hasHeader(seen[i], "content-type")) << i;
    EXPECT_FALSE(testing::hasHeader(seen[i], "expect")) << i;
    // HTTP/2 over one kept-alive connection.
    EXPECT_EQ(text(seen[i], "protocol"), "h2");
    // Each request's connection id equals the first one's, so all five shared one connection.
    EXPECT_EQ(toJsonText(*seen[i].find("connection")), toJsonText(*seen[0].find("connection")));
  }
  // Each request carries the token it was given, and none when given none.
  EXPECT_EQ(header(seen[0], "x-vault-token"), "hvs.initial");
  EXPECT_EQ(header(seen[1], "x-vault-token"), "hvs.initial");
  EXPECT_EQ(header(seen[2], "x-vault-token"), "hvs.listing");
  EXPECT_EQ(header(seen[4], "x-vault-token"), "hvs.initial");
  EXPECT_EQ(text(seen[2], "rawQuery"), "list=true");
  EXPECT_FALSE(testing::hasHeader(seen[3], "x-vault-token"));
  EXPECT_EQ(text(seen[3], "body"), R"({"disable_binding":true})");
  EXPECT_FALSE(testing::hasHeader(seen[3], "x-vault-wrap-ttl"));
  EXPECT_FALSE(testing::hasHeader(seen[4], "x-vault-wrap-ttl"));

  // A client made while the variable is set asks for wrapping on every request.
  ASSERT_TRUE(clearJournal(server()));
  std::optional<Client> wrapped;
  {
    // The variable is set only while the client is made; the requests after the scope ends still
    // carry it.
    ScopedEnv wrap("VAULT_WRAP_TTL", "30s");
    wrapped = client();
  }
  ASSERT_TRUE(wrapped);
  read(*wrapped, Token{}, "sys/mounts");
  write(*wrapped, Token{}, "auth/cert/config", {});
  seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both the read and the write ask for wrapping with the value read at creation.
  for (const Json& entry : seen) EXPECT_EQ(header(entry, "x-vault-wrap-ttl"), "30s") << text(entry, "path");
}

// Against a server that only speaks HTTP/1.1, the client falls back and still reuses one
// connection for three health calls.
TEST(ClientProtocolTest, ServerWithoutHttp2GetsHttp11OnOneConnection) {
  testing::StartOptions options;
  options.http1Only = true;
  auto server = testing::startServer(options);
  ASSERT_TRUE(server) << server.error().message;
  ScopedEnv ca("VAULT_CACERT", server->caCertFile);
  auto client = getVaultClient(server->address);
  ASSERT_TRUE(client) << client.error().message;

  for (int i = 0; i < 3; ++i) {
    auto health = sysHealth(*client);
    ASSERT_TRUE(health) << health.error().message;
  }
  Json all = journal(*server);
  ASSERT_TRUE(all.asArray());
  ASSERT_EQ(all.asArray()->size(), 3u);
  for (const Json& entry : *all.asArray()) {
    EXPECT_EQ(text(entry, "protocol"), "http/1.1");
    // Each entry's connection id is compared with the first, so the three calls shared one
    // connection.
    EXPECT_EQ(toJsonText(*entry.find("connection")), toJsonText(*all.asArray()->front().find("connection")));
  }
}

TEST_F(ClientTest, FailedAnswersBecomeVaultErrors) {
  // Each rule fixes the answer for one method and path; the cases below show how each answer
  // becomes the error text and ErrorKind.
  rule(R"({"method":"GET","path":"/v1/sys/auth","status":403,"body":{"errors":["permission denied"]}})");
  // An answer that carries X-Vault-Namespace adds a "Namespace:" line to the message. The root/
  // answer below gets none.
  rule(R"({"method":"GET","path":"/v1/sys/mounts","status":403,"body":{"errors":["one","two"]},)"
       R"("headers":{"X-Vault-Namespace":"team/"}})");
  rule(R"({"method":"GET","path":"/v1/sys/policy","status":400,"body":{"errors":["bad"]},)"
       R"("headers":{"X-Vault-Namespace":"root/"}})");
  // A body that isn't JSON is shown under "Raw Message" instead of a list of errors.
  rule(R"({"method":"PUT","path":"/v1/secret/x","status":502,"rawBody":"<html>bad gateway</html>"})");
  rule(
      R"({"method":"PUT","path":"/v1/secret/y","status":500,"body":{"errors":["1 error occurred:\n\t* permission denied\n\n"]}})");
  // A 404 to a write is an error of kind notFound, unlike a 404 to a read.
  rule(R"({"method":"PUT","path":"/v1/secret/z","status":404,"body":{"errors":["no handler"]}})");
  auto c = client();
  ASSERT_TRUE(c);
  struct Case {
    Answer answer;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {read(*c, Token{}, "/sys/auth"),
       "Error making API request.\n\nURL: GET " + url("/v1/sys/auth") + "\nCode: 403. Errors:\n\n* permission denied",
       ErrorKind::denied},
      {read(*c, Token{}, "sys/mounts"),
       "Error making API request.\n\nNamespace: team/\nURL: GET " + url("/v1/sys/mounts") +
           "\nCode: 403. Errors:\n\n* one* two",
       ErrorKind::denied},
      {list(*c, Token{}, "sys/policy"),
       "Error making API request.\n\nURL: GET " + url("/v1/sys/policy?list=true") + "\nCode: 400. Errors:\n\n* bad",
       ErrorKind::server},
      {write(*c, Token{}, "secret/x", {}),
       "Error making API request.\n\nURL: PUT " + url("/v1/secret/x") +
           "\nCode: 502. Raw Message:\n\n<html>bad gateway</html>",
       ErrorKind::server},
      {write(*c, Token{}, "secret/y", {}),
       "Error making API request.\n\nURL: PUT " + url("/v1/secret/y") +
           "\nCode: 500. Errors:\n\n* 1 error occurred:\n\t* permission denied\n\n",
       ErrorKind::denied},
      {write(*c, Token{}, "secret/z", {}),
       "Error making API request.\n\nURL: PUT " + url("/v1/secret/z") + "\nCode: 404. Errors:\n\n* no handler",
       ErrorKind::notFound},
  };
  // The calls in the initialiser have all been sent before these checks. Several errors are joined
  // with no newline, as in "* one* two".
  for (const Case& c : cases) {
    ASSERT_FALSE(c.answer);
    EXPECT_EQ(c.answer.error().message, c.want);
    EXPECT_EQ(c.answer.error().kind, c.kind) << c.want;
  }
}

TEST_F(ClientTest, LongServerTextsAreCutInErrors) {
  // The namespace (5000 bytes) is cut to 4096 bytes. The errors text, "* " plus 10000 'e' = 10002
  // bytes, is cut to "* " plus 4094 'e', also 4096 bytes, and each cut names its full length.
  const std::string longError(10000, 'e');
  rule(R"({"method":"GET","path":"/v1/sys/auth","status":400,"body":{"errors":[")" + longError +
       R"("]},"headers":{"X-Vault-Namespace":")" + std::string(5000, 'n') + R"("}})");
  auto c = client();
  ASSERT_TRUE(c);
  Answer answer = read(*c, Token{}, "sys/auth");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Error making API request.\n\nNamespace: " + std::string(4096, 'n') +
                                        "\u2026 [cut: 5000 bytes in all]\nURL: GET " + url("/v1/sys/auth") +
                                        "\nCode: 400. Errors:\n\n* " + std::string(4094, 'e') +
                                        "\u2026 [cut: 10002 bytes in all]");
}

TEST_F(ClientTest, NotFoundAndNoContentFollowTheDecodingRules) {
  // "gone" is a 404 whose errors list is empty. Reads and lists of it find no record; a write of
  // it is an error.
  rule(R"({"path":"/v1/gone","status":404,"body":{"errors":[]},"times":0})");
  rule(R"({"path":"/v1/warned","status":404,"body":{"warnings":["w"]},"times":0})");
  rule(R"({"path":"/v1/blank","status":404,"rawBody":"  \n","times":0})");
  rule(R"({"path":"/v1/empty","status":204,"times":0})");
  rule(R"({"path":"/v1/big","status":200,"rawBody":"{\"data\":{\"n\":123456789012345678901234567890,\"z\":-0}}"})");
  rule(R"({"path":"/v1/spaces","status":200,"rawBody":" \n","times":0})");
  auto c = client();
  ASSERT_TRUE(c);

  Answer goneRead = read(*c, Token{}, "gone");
  // Success holding nullopt: the path has nothing at it.
  EXPECT_TRUE(goneRead && !*goneRead);
  Answer goneList = list(*c, Token{}, "gone");
  EXPECT_TRUE(goneList && !*goneList);
  Answer goneWrite = write(*c, Token{}, "gone", {});
  ASSERT_FALSE(goneWrite);
  EXPECT_NE(goneWrite.error().message.find("Code: 404. Errors:"), std::string::npos);

  Answer warnedRead = read(*c, Token{}, "warned");
  // A 404 to a read that carries warnings is a record holding those warnings.
  ASSERT_TRUE(recordOf(warnedRead));
  EXPECT_EQ(printList(*recordOf(warnedRead)->Warnings), "[w]");
  // A write is refused all the same; its warnings go with the answer.
  Answer warnedWrite = write(*c, Token{}, "warned", {});
  ASSERT_FALSE(warnedWrite);
  EXPECT_NE(warnedWrite.error().message.find("Code: 404."), std::string::npos);

  // A 404 whose body is only white space is no record even for a write, unlike the 404 with an
  // empty errors list above.
  Answer blankWrite = write(*c, Token{}, "blank", {});
  EXPECT_TRUE(blankWrite && !*blankWrite);
  Answer blankRead = read(*c, Token{}, "blank");
  EXPECT_TRUE(blankRead && !*blankRead);
  // White space alone is nothing only in a 404; a success must decode.
  for (Answer spaces : {read(*c, Token{}, "spaces"), write(*c, Token{}, "spaces", {})}) {
    ASSERT_FALSE(spaces);
    EXPECT_EQ(spaces.error().message, "invalid JSON at byte offset 2: the document is empty");
    EXPECT_EQ(spaces.error().kind, ErrorKind::parse);
  }
  // A 204 gives success without a record, which prints as "<nil>".
  Answer empty = write(*c, Token{}, "empty", {{"a", "b"}});
  EXPECT_TRUE(empty);
  EXPECT_EQ(printResponse(recordOf(empty)), "<nil>");

  // A number too big for 64 bits keeps all its digits, and -0 keeps its sign.
  Answer big = read(*c, Token{}, "big");
  ASSERT_TRUE(recordOf(big));
  EXPECT_EQ(printValue(recordOf(big)->Data->at("n")), "123456789012345678901234567890");
  EXPECT_EQ(printValue(recordOf(big)->Data->at("z")), "-0");
}

TEST_F(ClientTest, HealthCountsStatus429AsSuccessOnlyForItsOwnPath) {
  auto c = client();
  ASSERT_TRUE(c);
  // The fresh server is not initialised, so it answers with the code the query asks for.
  auto fresh = sysHealth(*c);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->Initialized);
  JsonArray seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // Every non-active state is asked to answer 299. The journal shows the server did, so sysHealth
  // takes 299 as a success.
  EXPECT_EQ(text(seen[0], "rawQuery"),
            "drsecondarycode=299&haunhealthycode=299&performancestandbycode=299&removedcode=299&"
            "sealedcode=299&standbycode=299&uninitcode=299");
  EXPECT_EQ(toJsonText(*seen[0].find("status")), "299");

  // For sys/health, a 429 with a health body is decoded as a health (here a standby node), not as
  // a rate limit.
  rule(R"({"path":"/v1/sys/health","status":429,"body":{"initialized":true,"sealed":false,"standby":true}})");
  auto standby = sysHealth(*c);
  ASSERT_TRUE(standby) << standby.error().message;
  EXPECT_TRUE(standby->Standby);

  // Elsewhere a 429 is the server's rate limit, which would be waited out:
  // one that asks for longer than the bound is the answer at once.
  rule(R"({"path":"/v1/sys/seal-status","status":429,"headers":{"retry-after":"60"},"body":{}})");
  Answer elsewhere = read(*c, Token{}, "sys/seal-status");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, ErrorKind::rateLimited);
  EXPECT_NE(elsewhere.error().message.find("Code: 429."), std::string::npos);

  // A quota put on the health itself (no exemption) answers 429 with an
  // error: a rate limit, waited out as its Retry-After says, never a
  // health (it would read as a server not initialised). One that asks for
  // longer than the bound is the error at once.
  const std::string quota = R"("body":{"errors":["request path \"sys/health\": rate limit quota exceeded"]}})";
  // The rule answers only once (times 1). The client waits the 1 second that Retry-After asks and
  // then repeats the request, which succeeds: two requests in all, at least one second.
  rule(R"({"path":"/v1/sys/health","times":1,"status":429,"headers":{"retry-after":"1"},)" + quota);
  ASSERT_TRUE(testing::clearJournal(server()));
  const auto start = std::chrono::steady_clock::now();
  auto waited = sysHealth(*c);
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(requests().size(), 2u);
  // This 429 persists and asks for 60 seconds, so sysHealth fails at once with a message that
  // leads with the quota and keeps the server's text.
  rule(R"({"path":"/v1/sys/health","times":0,"status":429,"headers":{"retry-after":"60"},)" + quota);
  auto refused = sysHealth(*c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::rateLimited);
  EXPECT_EQ(refused.error().message.rfind("Vault answered 429: a rate limit quota refuses the request", 0), 0u)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("rate limit quota exceeded"), std::string::npos);
  // Rules are cleared so that the next rule for sys/health is the one that answers.
  ASSERT_TRUE(testing::clearRules(server()));

  rule(R"({"path":"/v1/sys/health","status":200,"rawBody":""})");
  // A 200 with an empty body is a decoding failure for health.
  EXPECT_FALSE(sysHealth(*c));  // an empty body does not decode
}

TEST(TypedOperationsTest, SendTheirBodiesAndDecodeTheirRecords) {
  // A server of its own: this test initialises and unseals it.
  auto server = testing::startServer();
  ASSERT_TRUE(server) << server.error().message;
  ScopedEnv ca("VAULT_CACERT", server->caCertFile);
  auto made = getVaultClient(server->address);
  ASSERT_TRUE(made);
  Client* c = &*made;
  // Five key shares, three needed. The three unseal calls below use keys 0-2, and the last answer
  // reports the server unsealed.
  auto init = sysInit(*c, 5, 3);
  ASSERT_TRUE(init) << init.error().message;
  ASSERT_EQ(init->keys_base64.size(), 5u);
  std::optional<SealStatus> status;
  for (int i = 0; i < 3; ++i) {
    auto unsealed = sysUnseal(*c, init->keys_base64[i]);
    ASSERT_TRUE(unsealed) << unsealed.error().message;
    status = *unsealed;
  }
  EXPECT_FALSE(status->sealed);
  auto attempt = sysGenerateRootAttempt(*c);
  ASSERT_TRUE(attempt) << attempt.error().message;
  EXPECT_FALSE(attempt->nonce.empty());
  EXPECT_FALSE(attempt->otp.empty());
  // One key moves root generation to progress 1; the cancel and the unseal reset then bring it
  // back to the start.
  auto update = sysGenerateRootUpdate(*c, init->keys_base64[0], attempt->nonce);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->progress, 1);
  EXPECT_TRUE(sysGenerateRootCancel(*c));
  auto reset = sysUnsealReset(*c);
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(reset->progress, 0);

  Json all = journal(*server);
  ASSERT_TRUE(all.asArray());
  const JsonArray& seen = *all.asArray();
  // Eight requests in order: init, three unseals, attempt, update, cancel (DELETE) and unseal
  // reset.
  ASSERT_EQ(seen.size(), 8u);
  // The init body spells out every field, with null, zero or empty values beside the two counts
  // passed in.
  EXPECT_EQ(text(seen[0], "body"),
            R"({"pgp_keys":null,"recovery_pgp_keys":null,"recovery_shares":0,"recovery_threshold":0,)"
            R"("root_token_pgp_key":"","secret_shares":5,"secret_threshold":3,"stored_shares":0})");
  EXPECT_EQ(text(seen[1], "body"), "{\"key\":\"" + init->keys_base64[0] + "\"}");
  EXPECT_EQ(text(seen[4], "path"), "/v1/sys/generate-root/attempt");
  EXPECT_EQ(text(seen[4], "body"), R"({"otp":"","pgp_key":""})");
  EXPECT_EQ(text(seen[5], "body"), "{\"key\":\"" + init->keys_base64[0] + "\",\"nonce\":\"" + attempt->nonce + "\"}");
  EXPECT_EQ(text(seen[6], "method"), "DELETE");
  EXPECT_EQ(text(seen[6], "path"), "/v1/sys/generate-root/attempt");
  EXPECT_EQ(text(seen[7], "path"), "/v1/sys/unseal");
  EXPECT_EQ(text(seen[7], "body"), R"({"reset":true})");

  // A failure status is the error of a typed operation, 404 included.
  ASSERT_TRUE(testing::addRule(*server, *parseJson(R"({"path":"/v1/sys/unseal","status":404,"body":{"errors":[]}})")));
  auto missing = sysUnseal(*c, "k");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Code: 404."), std::string::npos);
}

TEST_F(ClientTest, OneRedirectIsFollowedWithTheSameRequest) {
  // first redirects to second, which answers; loop redirects to loop2, which redirects again, to
  // loop3.
  rule("{\"method\":\"PUT\",\"path\":\"/v1/first\",\"redirect\":\"" + url("/v1/second") + "\"}");
  rule("{\"method\":\"PUT\",\"path\":\"/v1/second\",\"status\":200,\"body\":{\"data\":{\"ok\":true}}}");
  rule("{\"method\":\"PUT\",\"path\":\"/v1/loop\",\"redirect\":\"" + url("/v1/loop2") + "\"}");
  rule("{\"method\":\"PUT\",\"path\":\"/v1/loop2\",\"redirect\":\"" + url("/v1/loop3") + "\"}");
  rule(R"({"method":"GET","path":"/v1/down","redirect":"http://127.0.0.1:1/v1/x"})");
  ScopedEnv environment("VAULT_TOKEN", "hvs.t");
  auto c = client();
  ASSERT_TRUE(c);

  const Token token = environmentToken(*c);
  // The redirected PUT is repeated at /v1/second with the same body and token, and its record is
  // the answer.
  Answer followed = write(*c, token, "first", {{"k", "v"}});
  ASSERT_TRUE(recordOf(followed)) << (followed ? "" : followed.error().message);
  EXPECT_EQ(printValue(recordOf(followed)->Data->at("ok")), "true");
  Answer again = write(*c, token, "loop", {{"k", "v"}});
  // loop2's redirect is not followed: one redirect per request. The 307 itself comes back as a
  // success.
  EXPECT_TRUE(again);  // a 307 is a success status; it is not followed twice

  JsonArray seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  const char* paths[] = {"/v1/first", "/v1/second", "/v1/loop", "/v1/loop2"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(text(seen[i], "path"), paths[i]);
    EXPECT_EQ(text(seen[i], "method"), "PUT");
    EXPECT_EQ(text(seen[i], "body"), R"({"k":"v"})");
    EXPECT_EQ(header(seen[i], "x-vault-token"), "hvs.t");
  }

  // A redirect from https to plain http is refused and never sent.
  Answer downgrade = read(*c, token, "down");
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().message, "redirect would cause protocol downgrade");
}

TEST_F(ClientTest, OnlyTheFollowableRedirectStatusesAreFollowed) {
  struct Case {
    int status;
    bool followed;
  } cases[] = {{301, true}, {302, true}, {307, true}, {303, false}, {308, false}};
  // The target rule stays in place for every case in the loop.
  rule(R"({"method":"PUT","path":"/v1/target","status":200,"body":{"data":{"ok":true}},"times":0})");
  auto c = client();
  ASSERT_TRUE(c);
  for (const Case& cs : cases) {
    // The journal is emptied for each case, so seen holds only that case's requests.
    ASSERT_TRUE(clearJournal(server()));
    std::string from = "/v1/from" + std::to_string(cs.status);
    rule("{\"method\":\"PUT\",\"path\":\"" + from + "\",\"status\":" + std::to_string(cs.status) + ",\"redirect\":\"" +
         url("/v1/target") + "\"}");
    // The path minus its first four characters, "/v1/", e.g. "/v1/from301" becomes "from301".
    Answer answer = write(*c, Token{}, from.substr(4), {{"k", "v"}});
    // A redirect that is not followed is a success status with an empty body.
    EXPECT_TRUE(answer) << cs.status << ": " << answer.error().message;
    // A record exists only when the redirect was followed to the target, which answers with data.
    EXPECT_EQ(recordOf(answer).has_value(), cs.followed) << cs.status;
    JsonArray seen = requests();
    ASSERT_EQ(seen.size(), cs.followed ? 2u : 1u) << cs.status;
    EXPECT_EQ(text(seen[0], "path"), from);
    if (cs.followed) {
      // The same method and body, not a GET as browsers do for 301 and 302.
      EXPECT_EQ(text(seen[1], "path"), "/v1/target") << cs.status;
      EXPECT_EQ(text(seen[1], "method"), "PUT") << cs.status;
      EXPECT_EQ(text(seen[1], "body"), R"({"k":"v"})") << cs.status;
    }
  }
}

TEST_F(ClientTest, RelativeRedirectUnderATlsServerNameGoesToTheRealHost) {
  struct Case {
    std::string location;
    const char* wantPath;
  } cases[] = {
      {"/v1/sys/mounts", "/v1/sys/mounts"},
      {"mounts?x=1", "/v1/sys/mounts"},
      {url("/v1/sys/policy"), "/v1/sys/policy"},
  };
  ScopedEnv name("VAULT_TLS_SERVER_NAME", "vault.test");
  auto c = client();
  ASSERT_TRUE(c);
  for (const Case& cs : cases) {
    ASSERT_TRUE(clearJournal(server()));
    rule(R"({"method":"GET","path":"/v1/sys/auth","redirect":")" + cs.location + "\"}");
    rule(std::string(R"({"method":"GET","path":")") + cs.wantPath + R"(","status":200,"body":{"data":{"ok":true}}})");
    Answer answer = read(*c, Token{}, "sys/auth");
    EXPECT_TRUE(answer) << cs.location << ": " << answer.error().message;
    EXPECT_TRUE(recordOf(answer)) << cs.location;
    JsonArray seen = requests();
    ASSERT_EQ(seen.size(), 2u) << cs.location;
    EXPECT_EQ(text(seen[1], "path"), cs.wantPath) << cs.location;
    // The authority is :authority over HTTP/2 and Host over HTTP/1.1, so both are tried.
    std::string authority = header(seen[1], ":authority");
    if (authority.empty()) authority = header(seen[1], "host");
    EXPECT_EQ(authority, "127.0.0.1:" + std::to_string(server().port)) << cs.location;
  }
}

TEST_F(ClientTest, HeadersThatCannotBeSentAreRefusedBeforeSending) {
  struct Case {
    const char* variable;
    std::string value;
    std::string fault;
  } cases[] = {
      {"VAULT_NAMESPACE", "team/\r\nX-Injected: 1", "invalid header field value for \"X-Vault-Namespace\""},
      {"VAULT_NAMESPACE", "team/\n", "invalid header field value for \"X-Vault-Namespace\""},
      {"VAULT_WRAP_TTL", "30s\r\nX-Injected: 1", "invalid header field value for \"X-Vault-Wrap-TTL\""},
      {"VAULT_HEADERS", R"({"X-Team":"blue\r\nX-Injected: 1"})", "invalid header field value for \"X-Team\""},
      {"VAULT_HEADERS", R"({"X-Team":"blue\u0000"})", "invalid header field value for \"X-Team\""},
      {"VAULT_HEADERS", R"({"X-Team\r\nX-Injected":"1"})", "invalid header field name \"X-Team\r\nX-Injected\""},
      {"VAULT_HEADERS", R"({"Bad Name":"v"})", "invalid header field name \"Bad Name\""},
      {"VAULT_HEADERS", R"({"X-Injected: 1\r\nX-Team":"v"})", "invalid header field name \"X-Injected: 1\r\nX-Team\""},
      {"VAULT_HEADERS", R"({"":"v"})", "invalid header field name \"\""},
      {"VAULT_HEADERS", R"({"X-T\u00e9am":"v"})", "invalid header field name \"X-T\u00e9am\""},
  };
  for (const Case& cs : cases) {
    ScopedEnv env(cs.variable, cs.value);
    auto c = client();
    ASSERT_TRUE(c) << cs.value;
    Answer answer = read(*c, Token{}, "sys/auth");
    ASSERT_FALSE(answer) << cs.value;
    EXPECT_EQ(answer.error().message, "Get \"" + url("/v1/sys/auth") + "\": " + cs.fault);
    // The journal is never cleared in the loop, so empty after every case means no case sent
    // anything.
    EXPECT_TRUE(requests().empty()) << cs.value;
  }
  // The same variables with sendable values do reach the server.
  ScopedEnv ns("VAULT_NAMESPACE", "team/");
  ScopedEnv headers("VAULT_HEADERS", R"({"X-Team":"blue"})");
  auto c = client();
  ASSERT_TRUE(c);
  read(*c, Token{}, "sys/auth");
  JsonArray seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header(seen[0], "x-team"), "blue");
  EXPECT_FALSE(testing::hasHeader(seen[0], "x-injected"));
}

TEST_F(ClientTest, NonPrintableTokenSendsNothing) {
  auto c = client();
  ASSERT_TRUE(c);
  // The trailing newline makes the token unsendable. read, list, write and revokeSelf refuse it
  // with the same message and send nothing.
  const Token bad{"hvs.token\n"};
  const std::string refusal = "configured Vault token contains non-printable characters and cannot be used";
  for (Answer answer : {read(*c, bad, "sys/auth"), list(*c, bad, "sys/policy"), write(*c, bad, "secret/x", {})}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, refusal);
  }
  auto revoked = revokeSelf(*c, bad);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, refusal);
  EXPECT_TRUE(requests().empty());
  // The same client sends a token that can be sent.
  read(*c, Token{"hvs.token"}, "sys/auth");
  JsonArray seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header(seen[0], "x-vault-token"), "hvs.token");
}

TEST_F(ClientTest, ServerCertificateVerification) {
  std::string dir = server().dir + "/other";
  auto other = testing::makeCertAuthority(dir, "other-ca");
  ASSERT_TRUE(other) << other.error().message;
  // A TLS failure names the method and URL; "?" follows because health always sends a query.
  std::string prefix = "Get \"" + url("/v1/sys/health?");
  auto healthWith = [&](std::initializer_list<std::pair<const char*, std::string>> vars) {
    // The variables stay set while the client is made and sysHealth runs, until the lambda
    // returns.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : vars) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto made = getVaultClient(server().address);
    EXPECT_TRUE(made) << made.error().message;
    // A client that could not be made gives its creation error as the health result, so the call
    // still counts as a failure.
    return made ? sysHealth(*made) : Result<HealthStatus>(std::unexpected(made.error()));
  };

  // A CA other than the server's fails verification.
  auto unknown = healthWith({{"VAULT_CACERT", other->certFile}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind(prefix, 0), 0u) << unknown.error().message;
  // An empty VAULT_CACERT falls back to the system store, which does not hold the test CA.
  auto systemStore = healthWith({{"VAULT_CACERT", ""}});
  EXPECT_FALSE(systemStore);
  std::string pem = *readWholeFile(server().caCertFile);
  // VAULT_CACERT_BYTES takes PEM text in place of a file path.
  EXPECT_TRUE(healthWith({{"VAULT_CACERT_BYTES", pem}}));
  // Verification switched off is said in the log, once per run's client.
  for (const char* skip : {"true", "false"}) {
    ScopedLogCapture logCapture;
    // The wrong CA succeeds only when verification is skipped, and only then is the warning the
    // last line logged.
    auto health = healthWith({{"VAULT_CACERT", other->certFile}, {"VAULT_SKIP_VERIFY", skip}});
    const std::string logged = logCapture.take();
    EXPECT_EQ(static_cast<bool>(health), skip == std::string("true"));
    const std::string line =
        "VAULT_SKIP_VERIFY is true: the server's certificate is not verified, neither by the "
        "run's client nor by the certificate-login client\n";
    if (skip == std::string("true")) {
      EXPECT_TRUE(logged.size() > line.size() && logged.substr(logged.size() - line.size()) == line) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }

  // The name used for SNI and verification; the Host header stays the real one.
  ASSERT_TRUE(clearJournal(server()));
  // The server's certificate is valid for vault.test but not for other.test. The second call fails
  // before any request reaches the server, so the journal holds one entry.
  EXPECT_TRUE(healthWith({{"VAULT_CACERT", server().caCertFile}, {"VAULT_TLS_SERVER_NAME", "vault.test"}}));
  EXPECT_FALSE(healthWith({{"VAULT_CACERT", server().caCertFile}, {"VAULT_TLS_SERVER_NAME", "other.test"}}));
  JsonArray seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // The Host or :authority is still the address the client was made with.
  std::string authority = header(seen[0], ":authority");
  if (authority.empty()) authority = header(seen[0], "host");
  EXPECT_EQ(authority, "127.0.0.1:" + std::to_string(server().port));
}

TEST_F(ClientTest, ProxyVariables) {
  const std::string closed = "http://127.0.0.1:1";
  {
    // The standard variables never send the local machine through a proxy.
    ScopedEnv https("HTTPS_PROXY", closed);
    ScopedEnv all("ALL_PROXY", closed);
    auto c = client();
    ASSERT_TRUE(c);
    EXPECT_TRUE(sysHealth(*c));
  }
  for (const char* variable : {"VAULT_PROXY_ADDR", "VAULT_HTTP_PROXY"}) {
    // For each Vault proxy variable, whatever NO_PROXY holds (empty, the host, or *), health goes
    // through the closed proxy and fails with the health URL named.
    for (const char* noProxy : {"", "127.0.0.1", "*"}) {
      // The Vault proxy takes every request, whatever NO_PROXY says.
      ScopedEnv upper("NO_PROXY", noProxy);
      ScopedEnv lower("no_proxy", noProxy);
      ScopedEnv proxy(variable, closed);
      auto c = client();
      ASSERT_TRUE(c);
      auto health = sysHealth(*c);
      ASSERT_FALSE(health) << variable << " NO_PROXY=" << noProxy;
      EXPECT_EQ(health.error().message.rfind("Get \"" + url("/v1/sys/health?"), 0), 0u);
    }
  }
  // Only the call with the standard proxy variables got through; all six proxied attempts failed
  // before reaching the server.
  EXPECT_EQ(requests().size(), 1u);  // only the direct one
}

TEST_F(ClientTest, TransportFailuresNameMethodAndUrl) {
  // Nothing listens on port 1, so no answer ever comes. The error starts with the method written
  // as "Put" and the URL, followed by the cause.
  auto c = getVaultClient("https://127.0.0.1:1");
  ASSERT_TRUE(c);
  auto init = sysInit(*c, 5, 3);
  ASSERT_FALSE(init);
  std::string prefix = "Put \"https://127.0.0.1:1/v1/sys/init\": ";
  EXPECT_EQ(init.error().message.rfind(prefix, 0), 0u) << init.error().message;
  EXPECT_GT(init.error().message.size(), prefix.size());
  // No answer: the caller cannot tell whether the server acted.
  EXPECT_EQ(init.error().kind, ErrorKind::transport);
}

TEST_F(ClientTest, SlowAnswerHitsTheDeadlineAfterOneAttempt) {
  // The 11-second delay is longer than the client's 10-second default limit.
  rule(R"({"path":"/v1/sys/health","delayMs":11000})");
  auto c = client();
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  auto health = sysHealth(*c);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message, "context deadline exceeded");
  EXPECT_EQ(health.error().kind, ErrorKind::transport);
  // Between 9.9 and 10.9 seconds: the limit, plus margin, and no second attempt (one journal
  // entry).
  EXPECT_GE(seconds, 9.9);
  EXPECT_LT(seconds, 10.9);
  EXPECT_EQ(requests().size(), 1u);
  // The client stays usable.
  EXPECT_TRUE(sysHealth(*c));
}

// Without TLS the token crosses the network in the clear: only this machine
// may be spoken to that way. Creation alone is tried, so nothing is sent.
TEST(PlainHttpTest, OnlyLoopbackHostsAreAccepted) {
  // Every loopback form is accepted, and so is https to any host. Making a client sends nothing,
  // so the hosts need not exist.
  for (const char* accepted : {"http://127.0.0.1:8200", "http://127.8.9.10:8200", "http://localhost:8200",
                               "http://LocalHost", "http://[::1]:8200", "https://vault.invalid:8200"}) {
    auto client = getVaultClient(accepted);
    EXPECT_TRUE(client) << accepted << ": " << client.error().message;
  }
  struct Case {
    const char* address;
    const char* host;
  } refused[] = {
      {"http://vault.invalid:8200", "vault.invalid"},
      {"HTTP://vault.invalid:8200", "vault.invalid"},
      {"http://192.0.2.1:8200", "192.0.2.1"},
      {"http://127.vault.invalid", "127.vault.invalid"},
      {"http://[::2]:8200", "[::2]"},
      {"http://localhost.vault.invalid", "localhost.vault.invalid"},
  };
  for (const Case& c : refused) {
    auto client = getVaultClient(c.address);
    ASSERT_FALSE(client) << c.address;
    EXPECT_EQ(client.error().message, std::string("refusing plain http:// to ") + c.host +
                                          ": only a loopback host (127.0.0.0/8, ::1, localhost) may be reached "
                                          "without TLS");
  }
}

// A server of its own, initialised and unsealed, its root token and a
// client that trusts it.
class TokenTest : public ::testing::Test {
 protected:
  // A fatal failure here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto started = testing::startServer();
    ASSERT_TRUE(started) << started.error().message;
    server.emplace(std::move(*started));
    auto rootText = testing::initializeAndUnseal(*server);
    ASSERT_TRUE(rootText) << rootText.error().message;
    root = Token{*rootText};
    // Only the client's creation needs the test CA in the environment.
    ScopedEnv ca("VAULT_CACERT", server->caCertFile);
    auto made = getVaultClient(server->address);
    ASSERT_TRUE(made) << made.error().message;
    c.emplace(std::move(*made));
  }

  std::optional<testing::TestServer> server;
  Token root;
  std::optional<Client> c;
};

TEST_F(TokenTest, RevokeSelfRevokesTheGivenToken) {
  // A read shows the root token works before revocation; the journal is then cleared so
  // revoke-self is the only entry.
  ASSERT_TRUE(read(*c, root, "sys/auth"));
  ASSERT_TRUE(clearJournal(*server));

  auto revoked = revokeSelf(*c, root);
  ASSERT_TRUE(revoked) << revoked.error().message;
  auto sent = testing::journalEntries(*server, "/v1/auth/token/revoke-self");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0], "method"), "PUT");
  EXPECT_EQ(header(sent[0], "x-vault-token"), root.text);
  // The server answered the revocation with 204, no body.
  EXPECT_EQ(toJsonText(*sent[0].find("status")), "204");

  // The token is gone: the server refuses it, for this and for another revocation.
  Answer refused = read(*c, root, "sys/auth");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::denied);
  auto again = revokeSelf(*c, root);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::denied);
  EXPECT_NE(again.error().message.find("URL: PUT " + server->address + "/v1/auth/token/revoke-self\nCode: 403."),
            std::string::npos)
      << again.error().message;
}

TEST_F(TokenTest, AnOrphanTokenIsDescribedAlikeWhenIssuedAndWhenLookedUp) {
  // An orphan token with the root policy and a 15m TTL, which is 900 seconds at issue.
  auto issued = createOrphanToken(*c, root, {"root"}, "15m");
  ASSERT_TRUE(issued) << issued.error().message;
  EXPECT_FALSE(issued->token.empty());
  EXPECT_NE(issued->token, root);
  EXPECT_FALSE(issued->facts.accessor.empty());
  EXPECT_EQ(issued->facts.ttlSeconds, 900);

  auto looked = lookupSelf(*c, issued->token);
  ASSERT_TRUE(looked) << looked.error().message;
  EXPECT_EQ(looked->accessor, issued->facts.accessor);
  EXPECT_GT(looked->ttlSeconds, 0);
  // A lookup soon after issue shows the same accessor and a TTL that has not grown above 900
  // seconds.
  EXPECT_LE(looked->ttlSeconds, 900);
  auto lookups = testing::journalEntries(*server, "/v1/auth/token/lookup-self");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(header(lookups[0], "x-vault-token"), issued->token.text);

  // The root token never expires.
  auto rootFacts = lookupSelf(*c, root);
  ASSERT_TRUE(rootFacts) << rootFacts.error().message;
  EXPECT_EQ(rootFacts->ttlSeconds, 0);
  EXPECT_NE(rootFacts->accessor, issued->facts.accessor);
}

}  // namespace
}  // namespace sealkeep::vault
