#include "auth/app_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth/client_cert.h"
#include "auth/policy.h"
#include "auth/service_account.h"
#include "base/log.h"
#include "tests/support/auth_config_testing.h"
#include "tests/support/auth_testing.h"
#include "vault/auth_login.h"

namespace sealkeep::auth {
namespace {

using sealkeep::testing::answerRule;
using sealkeep::testing::text;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kCertLogin[] = "/v1/auth/cert/login";
constexpr char kKubeLogin[] = "/v1/auth/kubernetes/login";

// The token `id` as the server's control API lists it (kind, origin, ...),
// or null when the server would not take it.
Json validToken(const sealkeep::testing::TestServer& server, std::string_view id) {
  Result<Json> tokens = sealkeep::testing::control(server, "GET", "/tokens");
  if (!tokens || !tokens->asArray()) return {};
  for (const Json& token : *tokens->asArray()) {
    if (text(token, "id") == id) return token;
  }
  return {};
}

// The certificate login stays on the test server: it is sent by a client
// of its own, which login() builds from the files of the configuration
// (vault::makeCertLoginClient, always over libcurl and TLS, presenting the
// client certificate), so no fake can answer it. What these tests check
// needs that TLS as well: the certificate presented, a connection apart
// from the run's, the server's certificate verified against the local CA.
class CertLogin : public sealkeep::testing::UnsealedServerTest {
 protected:
  void SetUp() override {
    UnsealedServerTest::SetUp();
    ASSERT_TRUE(vault::write(*client, "sys/auth/cert", {{"type", "cert"}}));
    ASSERT_TRUE(vault::write(*client, "sys/policy/quorvel-policy", {{"policy", kPolicyText}}));
    ASSERT_TRUE(logged([&] { return ensureClientCertificate(config, true); }));
  }
  void writeRole() {
    vault::Answer role =
        vault::write(*client, "auth/cert/certs/webapp",
                     {{"certificate", fileText(config.clientCertPath)}, {"policies", kPolicyName}, {"ttl", "24h"}});
    ASSERT_TRUE(role) << role.error().message;
  }
  Result<void> logIn() {
    return logged([&] { return login(*client, config, false); });
  }
  // A failed login leaves the run's client as it was.
  void expectNothingChanged() { EXPECT_EQ(vault::token(*client), rootToken); }

  AuthConfig config = sealkeep::testing::authConfigIn(vaultDir);
};

TEST_F(CertLogin, SuccessReplacesTheTokenAndSetsLoggedin) {
  writeRole();
  // The run's client has a connection of its own already.
  ASSERT_TRUE(vault::read(*client, "sys/mounts"));
  Result<void> done = logIn();
  ASSERT_TRUE(done) << done.error().message;
  const std::string appToken = vault::token(*client);
  EXPECT_NE(appToken, rootToken);
  Json listed = validToken(server, appToken);
  EXPECT_EQ(text(listed, "kind"), "login");
  EXPECT_EQ(text(listed, "origin"), "auth/cert/login");

  JsonArray logins = sealkeep::testing::journalEntries(server, kCertLogin);
  ASSERT_EQ(logins.size(), 1u);
  JsonArray earlier = sealkeep::testing::journalEntries(server, "/v1/sys/mounts");
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(text(logins[0], "method"), "PUT");
  EXPECT_EQ(text(logins[0], "body"), "{}");
  EXPECT_EQ(text(logins[0], "clientCert"), fileText(config.clientCertPath));
  EXPECT_FALSE(sealkeep::testing::hasHeader(logins[0], "x-vault-token"));
  // Its own TLS connection, not the run's.
  EXPECT_NE(toJsonText(*logins[0].find("connection")), toJsonText(*earlier[0].find("connection")));
  expectNotLogged({rootToken, appToken});
}

TEST_F(CertLogin, RefusedLoginLeavesTokenAndFlag) {
  // No role trusts the certificate.
  Result<void> done = logIn();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_THAT(done.error().message, HasSubstr("invalid certificate or no client certificate supplied"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], logText("failed to login: " + done.error().message));
  expectNothingChanged();
}

// An answer that names no token logs nobody in, and changes nothing.
TEST_F(CertLogin, AnswerWithoutATokenIsAFailedLogin) {
  writeRole();
  const struct {
    const char* name;
    Json answer;
    const char* message;
  } cases[] = {
      {"no auth", JsonObject{{"data", JsonObject{}}}, "no auth info was returned after cert login"},
      {"empty client token", JsonObject{{"auth", JsonObject{{"client_token", ""}, {"policies", JsonArray{}}}}},
       "no auth info was returned after cert login: the answer's client_token is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addRule(answerRule("PUT", kCertLogin, 200, c.answer));
    Result<void> done = logIn();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_FALSE(done.error().endsRun);
    expectNothingChanged();
  }
}

// A failed login, not the end of the run: the setup issues what is missing.
TEST_F(CertLogin, MissingLoginFileFailsTheLogin) {
  writeRole();
  for (const std::string* path : {&config.caCertPath, &config.clientCertPath, &config.clientKeyPath}) {
    SCOPED_TRACE(*path);
    const std::string file = *path;
    const std::string kept = file + ".kept";
    std::filesystem::rename(file, kept);
    Result<void> done = logIn();
    std::filesystem::rename(kept, file);
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().endsRun);
    EXPECT_THAT(done.error().message, StartsWith("Failed to create certificate authentication client: "));
    // A missing half of the client pair is one that issuing again mends.
    if (path != &config.caCertPath) {
      EXPECT_EQ(done.error().kind, ErrorKind::reissue);
    }
    expectNothingChanged();
  }
  EXPECT_TRUE(sealkeep::testing::journalEntries(server, kCertLogin).empty());
  // With every file back the same login goes through.
  EXPECT_TRUE(logIn());
}

TEST_F(CertLogin, ServerCertificateFromAnotherCaFailsTheLogin) {
  writeRole();
  Result<sealkeep::testing::CertFiles> other =
      sealkeep::testing::makeCertAuthority(vaultDir.dir + "/other", "another-authority");
  ASSERT_TRUE(other) << other.error().message;
  std::filesystem::copy_file(other->certFile, config.caCertPath, std::filesystem::copy_options::overwrite_existing);
  Result<void> done = logIn();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], logText("failed to login: " + done.error().message));
  EXPECT_TRUE(sealkeep::testing::journalEntries(server, kCertLogin).empty());
  expectNothingChanged();
}

// Kubernetes mode reads the service-account token from its fixed path, so
// these logins run in a death test's child inside a private mount namespace
// with a tmpfs over /run: the machine's own /run is never touched.
bool podNamespaceAvailable() {
  pid_t child = fork();
  if (child == 0) {
    bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr char kBefore[] = "hvs.token-before-the-login";
enum PodExit { kLoggedIn = 10, kRefused = 11, kEnded = 12, kBroken = 13 };

// `text` matched literally by a death test's pattern.
std::string literally(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class KubeLogin : public sealkeep::testing::AuthServerTest {
 protected:
  void SetUp() override {
    if (!podNamespaceAvailable()) GTEST_SKIP() << "private mount namespaces are not permitted here";
    AuthServerTest::SetUp();
    ASSERT_TRUE(vault::write(*client, "sys/auth/kubernetes", {{"type", "kubernetes"}}));
    ASSERT_TRUE(
        vault::write(*client, "auth/kubernetes/config",
                     {{"kubernetes_host", "https://kubernetes.default.svc"}, {"kubernetes_ca_cert", clusterCa}}));
    ASSERT_TRUE(vault::write(*client, "auth/kubernetes/role/webapp",
                             {{"bound_service_account_names", "default"},
                              {"bound_service_account_namespaces", "default"},
                              {"policies", kPolicyName}}));
    model.registerKubernetesToken(kJwt, "default", "default");
    clearJournal();
  }

  // In the child: the pod's token file (none when `jwt` is null), then the
  // login on a fresh client of the model carrying kBefore. Prints what the
  // run would see afterwards, never the token itself, and every request
  // the login sent, its body as JSON in key order.
  [[noreturn]] void loginInPod(const char* jwt) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
      _exit(kBroken);
    }
    const std::filesystem::path tokenFile(kServiceAccountTokenPath);
    std::filesystem::create_directories(tokenFile.parent_path());
    if (jwt) std::ofstream(tokenFile) << jwt;
    vault::Client clt = fake.client(kBefore);
    // Kubernetes mode needs no file of the configuration.
    Result<void> done = login(clt, AuthConfig{}, true);
    const std::string now = vault::token(clt);
    std::fprintf(stderr, "\nloggedin=%d token=%s\n", done ? 1 : 0,
                 now == kBefore ? "kept" : (now.empty() ? "empty" : "replaced"));
    for (const sealkeep::testing::FakeVault::Seen& request : seen()) {
      Result<Json> body = parseJson(request.body.value_or(""));
      std::fprintf(stderr, "sent=%s %s %s\n", request.method.c_str(), request.path.c_str(),
                   body ? toJsonText(*body).c_str() : "<not JSON>");
    }
    if (!done) std::fprintf(stderr, "error=%s\n", done.error().message.c_str());
    std::fflush(stderr);
    _exit(done ? kLoggedIn : (done.error().endsRun ? kEnded : kRefused));
  }

  static constexpr char kJwt[] = "eyJhbGciOiJSUzI1NiJ9.registered-service-account.c2lnbmF0dXJl";
};

TEST_F(KubeLogin, SuccessReplacesTheTokenAndSetsLoggedin) {
  // One login request, a PUT with the pod's token and the role.
  EXPECT_EXIT(loginInPod(kJwt), ExitedWithCode(kLoggedIn),
              "\nloggedin=1 token=replaced\n" +
                  literally(std::string("sent=PUT ") + kKubeLogin + " " +
                            toJsonText(JsonObject{{"jwt", kJwt}, {"role", "webapp"}})) +
                  "\n$");
}

TEST_F(KubeLogin, RefusedTokenLeavesTokenAndFlag) {
  // The harness never registered this one with the cluster.
  EXPECT_EXIT(loginInPod("eyJhbGciOiJSUzI1NiJ9.unknown-account.c2ln"), ExitedWithCode(kRefused),
              "unable to log in with auth: .*\nloggedin=0 token=kept\nsent=PUT " + literally(kKubeLogin) +
                  " [^\n]*\nerror=.*permission denied");
}

TEST_F(KubeLogin, MissingTokenFileEndsTheRun) {
  // No request at all: the error follows at once.
  EXPECT_EXIT(loginInPod(nullptr), ExitedWithCode(kEnded),
              "\nloggedin=0 token=kept\nerror=Failed to enable kubernetes authentication method: ");
}

}  // namespace
}  // namespace sealkeep::auth
