/*
 * Tests the Kubernetes client at two levels. Pure functions are checked directly: the address from
 * the environment, the errors for bad pod files, and the name checks. A fixture then runs a fake
 * API server, makes a pod's files with makePod, and opens an Api on them. Its tests go through
 * Secret get, create and replace, the server's refusals and their Failure kinds, token removal
 * from errors, the exclusion of Vault settings, transport failures and TokenReview. The server's
 * journal shows which requests were made and their headers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kube/api.h"
#include "kube/secret.h"
#include "tests/support/env_testing.h"
#include "tests/support/file_testing.h"
#include "tests/support/kube_testing.h"
#include "tests/support/server_test_base.h"

namespace sealkeep::kube {
namespace {

using ::sealkeep::testing::Pod;
using ::sealkeep::testing::ScopedEnv;
using ::sealkeep::testing::ScopedTempDir;
using ::sealkeep::testing::writeText;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(InClusterTest, TheServiceVariablesNameTheServerElseTheClusterName) {
  struct Case {
    const char* host;
    const char* port;
    std::string server;
  } cases[] = {
      {"10.96.0.1", "443", "https://10.96.0.1:443"},
      {"fd00::1", "6443", "https://[fd00::1]:6443"},
      {"10.96.0.1", "", kDefaultServer},
      {"", "443", kDefaultServer},
  };
  // ScopedEnv restores each variable after the case, so the cases do not affect one another.
  for (const Case& c : cases) {
    ScopedEnv host("KUBERNETES_SERVICE_HOST", c.host);
    ScopedEnv port("KUBERNETES_SERVICE_PORT", c.port);
    EXPECT_EQ(serverFromEnvironment(), c.server) << c.host << " " << c.port;
  }
}

// The cases fail in the order inClusterApi reads: token, namespace, namespace name, CA. Each case
// lets the earlier steps pass.
TEST(InClusterTest, UnusablePodFilesAreNamedAndNeverQuoted) {
  ScopedTempDir dir;
  const std::string token = dir.dir + "/token";
  const std::string ns = dir.dir + "/namespace";
  const std::string ca = dir.dir + "/ca.crt";
  writeText(ca, "not a certificate, and not a secret either");
  struct Case {
    std::string tokenText;  // "" leaves no file
    std::string nsText;
    std::string error;
  } cases[] = {
      {"", "team", "cannot read the pod's service-account token: open " + token},
      {"secret-token-text", "", "cannot read the pod's namespace: open " + ns},
      {"secret-token-text", "Not_A/Name", "the pod's namespace file " + ns + " holds no namespace name"},
      {"secret-token-text", "team\n", "cannot use the Kubernetes CA certificate " + ca},
  };
  for (const Case& c : cases) {
    // Both files are removed first, so a case with empty text really has no file.
    std::filesystem::remove(token);
    std::filesystem::remove(ns);
    if (!c.tokenText.empty()) writeText(token, c.tokenText);
    if (!c.nsText.empty()) writeText(ns, c.nsText);
    // The last case's "team\n" passes after trimming, so the only fault left is the CA file, which
    // holds no certificate.
    Result<Api> api = inClusterApi({.caCertPath = ca, .tokenPath = token, .namespacePath = ns, .server = ""});
    ASSERT_FALSE(api) << c.error;
    EXPECT_THAT(api.error().message, HasSubstr(c.error));
    // No error may quote the token or the bad namespace's text, only the paths.
    EXPECT_THAT(api.error().message, Not(HasSubstr("secret-token-text")));
    EXPECT_THAT(api.error().message, Not(HasSubstr("Not_A")));
  }
}

// "keys/.." fails on "/", "-keys" on its first character, "keys." and "a..b" on an empty part, and
// "Keys" and "k_s" on characters outside lowercase, digits and "-".
TEST(NamesTest, SecretAndNamespaceNamesAreCheckedAsTheApiServerDoes) {
  for (const char* good : {"keys", "vault-keys.team-1", "a"}) EXPECT_TRUE(isSubdomainName(good)) << good;
  for (const char* bad : {"", "Keys", "keys/..", "-keys", "keys.", "a..b", "k_s"}) {
    EXPECT_FALSE(isSubdomainName(bad)) << bad;
  }
  EXPECT_TRUE(isLabelName("team-1"));
  EXPECT_FALSE(isLabelName("team.1"));
  EXPECT_FALSE(isLabelName(std::string(64, 'a')));
}

class KubeApiTest : public ::sealkeep::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The fake API server is cleared before each test, so no Secret from another test is left.
    ASSERT_TRUE(::sealkeep::testing::resetKube(server()));
    auto made = ::sealkeep::testing::makePod(server(), dir_.dir);
    ASSERT_TRUE(made) << made.error().message;
    pod_ = *made;
    auto opened = pod_.api();
    ASSERT_TRUE(opened) << opened.error().message;
    // Api is movable and not copyable, so it is moved into the optional once it is made.
    api_.emplace(std::move(*opened));
  }
  Api& api() { return *api_; }

  ScopedTempDir dir_;
  Pod pod_;
  std::optional<Api> api_;
};

TEST_F(KubeApiTest, SecretsAreCreatedReadAndReplacedOnTheirResourceVersion) {
  Reply<Secret> missing = getSecret(api(), "vault-keys");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, Failure::notFound);
  // The 404 message carries the reason "NotFound" from the Status object and not statusWord's "Not
  // Found".
  EXPECT_EQ(missing.error().message, "404 NotFound: secrets \"vault-keys\" not found");

  // The explicit length of 14 keeps the embedded NUL, which checks that data survives the base64
  // round trip byte for byte.
  Secret fresh{.name = "vault-keys", .data = {{"cks", std::string("bytes\0and more", 14)}}, .labels = {{"l", "1"}}};
  fresh.annotations = {{"sealkeep/x", "y"}};
  Reply<Secret> created = createSecret(api(), fresh);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_FALSE(created->resourceVersion.empty());
  // Creating the same name a second time must give a 409 conflict.
  Reply<Secret> again = createSecret(api(), fresh);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().failure, Failure::conflict);

  Reply<Secret> read = getSecret(api(), "vault-keys");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->data, fresh.data);
  EXPECT_EQ(read->labels, fresh.labels);
  EXPECT_EQ(read->annotations, fresh.annotations);
  // No type was set beyond the default, and the stored Secret reads back as "Opaque".
  EXPECT_EQ(read->type, "Opaque");

  Secret changed = *read;
  changed.data["cks"] = "new";
  // Clearing the annotations must remove them on the server, which objectOf does by erasing the
  // member before it adds it back.
  changed.annotations.clear();
  Reply<Secret> replaced = replaceSecret(api(), changed);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_NE(replaced->resourceVersion, read->resourceVersion);
  EXPECT_TRUE(replaced->annotations.empty());
  // The object as read carries on what this client does not handle.
  const Json stored = ::sealkeep::testing::storedSecret(server(), "team", "vault-keys");
  EXPECT_EQ(*stored.find("metadata")->find("uid"), *read->object.find("metadata")->find("uid"));

  // changed still carries read's resourceVersion, which the replace above made outdated, so the
  // server answers 409.
  Reply<Secret> stale = replaceSecret(api(), changed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().failure, Failure::conflict);
  EXPECT_THAT(stale.error().message,
              HasSubstr("409 Conflict: Operation cannot be fulfilled on secrets \"vault-keys\""));

  const JsonArray sent = ::sealkeep::testing::journalEntries(server(), "/api/v1/namespaces/team/secrets/vault-keys");
  ASSERT_FALSE(sent.empty());
  for (const Json& entry : sent) {
    // Every request to the Secret, of any method, carried the pod's token.
    EXPECT_EQ(::sealkeep::testing::header(entry, "authorization"), "Bearer " + pod_.token);
  }
  const JsonArray posts = ::sealkeep::testing::journalEntries(server(), "/api/v1/namespaces/team/secrets");
  // The two POSTs are the successful create and the conflicting one.
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(::sealkeep::testing::header(posts[0], "content-type"), "application/json");
}

TEST_F(KubeApiTest, TheApiServersRefusalsHaveTheirKinds) {
  ASSERT_TRUE(createSecret(api(), Secret{.name = "vault-keys"}));
  // The fake server is set to answer 403 to a get on secrets from now on.
  ASSERT_TRUE(
      ::sealkeep::testing::kubeRefusals(server(), JsonArray{JsonObject{{"verb", "get"}, {"resource", "secrets"}}}));
  Reply<Secret> forbidden = getSecret(api(), "vault-keys");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().failure, Failure::forbidden);
  EXPECT_EQ(toError(forbidden.error()).kind, ErrorKind::denied);
  EXPECT_THAT(forbidden.error().message,
              HasSubstr("403 Forbidden: secrets \"vault-keys\" is forbidden: User \"system:serviceaccount:team:app\" "
                        "cannot get resource \"secrets\""));

  // A server error that echoes the request's token has it taken out.
  rule(R"({"method":"PUT","path":"/api/v1/namespaces/team/secrets/vault-keys","times":3,"status":503,)"
       R"("rawBody":"upstream said: Bearer )" +
       pod_.token + R"("})");
  // A non-empty resourceVersion lets the replace pass its own check and reach the server.
  Reply<Secret> unavailable = replaceSecret(api(), Secret{.name = "vault-keys", .resourceVersion = "1"});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().failure, Failure::server);
  // The raw body has no Status object, so the reason is statusWord's word for 503 and the echoed
  // token is masked.
  EXPECT_EQ(unavailable.error().message, "503 Service Unavailable: upstream said: Bearer [token]");
  EXPECT_EQ(::sealkeep::testing::journalEntries(server(), "/api/v1/namespaces/team/secrets/vault-keys").size(), 4U)
      << "the GET, and the PUT retried twice";

  // A token the cluster does not know: 401 to every request.
  ScopedTempDir other;
  // A second pod whose token the fake cluster does not know, so each of its requests is answered
  // 401.
  auto stranger = ::sealkeep::testing::makePod(server(), other.dir, "team", "app", false);
  ASSERT_TRUE(stranger);
  auto strangerApi = stranger->api();
  ASSERT_TRUE(strangerApi);
  Reply<Secret> unauthorized = getSecret(*strangerApi, "vault-keys");
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().failure, Failure::unauthorized);

  // A name that is no Secret name never reaches the server.
  ASSERT_TRUE(::sealkeep::testing::clearJournal(server()));
  Reply<Secret> badName = getSecret(api(), "../../secrets");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message, "\"../../secrets\" is not a valid Secret name");
  EXPECT_TRUE(::sealkeep::testing::journal(server()).asArray()->empty());
}

// The VAULT_* variables, including a CA path that does not exist, must neither break making the
// Api nor add headers or change the request.
TEST_F(KubeApiTest, NoVaultSettingReachesTheApiServer) {
  ScopedEnv token("VAULT_TOKEN", "vault-token-of-the-environment");
  ScopedEnv ns("VAULT_NAMESPACE", "team1");
  ScopedEnv headers("VAULT_HEADERS", R"({"X-Extra":"1"})");
  ScopedEnv ca("VAULT_CACERT", "/nonexistent/ca.pem");
  auto fresh = pod_.api();
  ASSERT_TRUE(fresh) << fresh.error().message;
  // The Secret does not exist after the reset, so the get fails, but it still sends exactly one
  // request to inspect.
  ASSERT_FALSE(getSecret(*fresh, "vault-keys"));
  const JsonArray sent = ::sealkeep::testing::journalEntries(server(), "/api/v1/namespaces/team/secrets/vault-keys");
  ASSERT_EQ(sent.size(), 1U);
  const Json* sentHeaders = sent[0].find("headers");
  ASSERT_TRUE(sentHeaders && sentHeaders->asObject());
  for (const auto& [name, value] : *sentHeaders->asObject()) {
    // The journal's header names are lowercase, so the X-Extra header of VAULT_HEADERS would show
    // up as "x-extra".
    EXPECT_FALSE(name.starts_with("x-")) << name;
  }
}

TEST_F(KubeApiTest, NoAnswerIsATransportFailure) {
  // A server whose certificate the pod's CA did not sign.
  ScopedTempDir otherDir;
  auto authority = ::sealkeep::testing::makeCertAuthority(otherDir.dir, "another cluster");
  ASSERT_TRUE(authority);
  // A copy of the pod that trusts only another authority. Its CA file loads, so making the Api
  // succeeds and the failure only comes at the TLS handshake.
  Pod stranger = pod_;
  stranger.where.caCertPath = authority->certFile;
  auto untrusting = stranger.api();
  ASSERT_TRUE(untrusting) << untrusting.error().message;
  Reply<Secret> untrusted = getSecret(*untrusting, "vault-keys");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().failure, Failure::transport);

  // Three drops cover the first try and both retries, so no answer ever arrives.
  rule(R"({"method":"GET","path":"/api/v1/namespaces/team/secrets/vault-keys","times":3,"drop":true})");
  Reply<Secret> dropped = getSecret(api(), "vault-keys");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().failure, Failure::transport);
  EXPECT_EQ(toError(dropped.error()).kind, ErrorKind::transport);
}

// The pod reviews its own token, which is sent both as the bearer and in spec.token.
TEST_F(KubeApiTest, TokenReviewSaysWhoseTokenItIs) {
  Reply<TokenReview> own = reviewToken(api(), pod_.token);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_TRUE(own->authenticated);
  EXPECT_EQ(own->username, "system:serviceaccount:team:app");
  const JsonArray sent = ::sealkeep::testing::journalEntries(server(), "/apis/authentication.k8s.io/v1/tokenreviews");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(::sealkeep::testing::header(sent[0], "authorization"), "Bearer " + pod_.token);
  auto body = parseJson(::sealkeep::testing::text(sent[0], "body"));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->find("spec")->find("token")->asString(), pod_.token);

  // An unknown token is not a failure of the call: the server answers with a success status and
  // authenticated set to false.
  Reply<TokenReview> unknown = reviewToken(api(), "not-a-token-of-this-cluster");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->authenticated);
  EXPECT_EQ(unknown->error, "[invalid bearer token, token lookup failed]");

  // Refusing create on tokenreviews turns the review itself into a 403.
  ASSERT_TRUE(::sealkeep::testing::kubeRefusals(
      server(), JsonArray{JsonObject{{"verb", "create"}, {"resource", "tokenreviews"}}}));
  Reply<TokenReview> refused = reviewToken(api(), pod_.token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, Failure::forbidden);
}

}  // namespace
}  // namespace sealkeep::kube
