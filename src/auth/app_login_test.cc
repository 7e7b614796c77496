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

using sealkeep::testing::FakeVault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kCertLogin[] = "/v1/auth/cert/login";
constexpr char kKubeLogin[] = "/v1/auth/kubernetes/login";

// The certificate login is sent by a client of its own, made from the
// configuration's files. Here it is made as a run makes it (every file read
// and checked, vault::makeCertLoginClient), and then answered by the model,
// which is told the certificate the client would present. The TLS of that
// client (the certificate presented, the server verified against the given
// CA alone) is the Vault layer's and tested there.
class CertLogin : public sealkeep::testing::AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    model.enableAuth("cert/", "cert");
    model.policies["quorvel-policy"] = kPolicyText;
    ASSERT_TRUE(logged([&] { return ensureClientCertificate(config, true); }));
    clearJournal();
  }
  void writeRole(const char* policies = kPolicyName) {
    vault::Answer role =
        vault::write(client, rootToken, "auth/cert/certs/webapp",
                     {{"certificate", fileText(config.clientCertPath)}, {"policies", policies}, {"ttl", "24h"}});
    ASSERT_TRUE(role) << role.error().message;
  }
  Result<vault::Client> makeCertClient(const vault::Client& runClient, std::string_view caFile,
                                       std::string_view certFile, std::string_view keyFile,
                                       vault::http::SharedPair pair) {
    ++certClientsMade;
    EXPECT_EQ(&runClient, &client);
    // The pair handed over is the one the files hold, checked already.
    EXPECT_TRUE(pair);
    Result<vault::Client> real = vault::makeCertLoginClient(runClient, caFile, certFile, keyFile, pair);
    if (!real) return real;
    model.presentedCertificate = fileText(std::string(certFile));
    vault::http::ClientOptions options;
    options.headers = {{"X-Vault-Request", "true"}, {"X-Test-Client", "cert-login"}};
    return fake.client(std::move(options));
  }
  Result<AppLogin> logIn() {
    return logged([&] {
      return login(client, config, false,
                   [this](const vault::Client& runClient, std::string_view caFile, std::string_view certFile,
                          std::string_view keyFile, vault::http::SharedPair pair) {
                     return makeCertClient(runClient, caFile, certFile, keyFile, std::move(pair));
                   });
    });
  }
  int certClientsMade = 0;
};

TEST_F(CertLogin, SuccessGivesTheApplicationsTokenAndPolicies) {
  writeRole();
  ASSERT_TRUE(vault::read(client, rootToken, "sys/auth"));
  Result<AppLogin> done = logIn();
  ASSERT_TRUE(done) << done.error().message;
  const std::string appToken = done->token.text;
  EXPECT_NE(appToken, rootToken.text);
  ASSERT_TRUE(model.tokens.contains(appToken));
  EXPECT_FALSE(model.tokens.at(appToken).root);
  EXPECT_EQ(model.tokens.at(appToken).origin, "auth/cert/login");
  EXPECT_THAT(done->policies, ElementsAre("default", "quorvel-policy"));
  EXPECT_TRUE(hasAppPolicy(*done));

  // One login, sent by the client made for it and carrying no token; the
  // run's own requests went on the run's client.
  EXPECT_EQ(certClientsMade, 1);
  std::vector<FakeVault::Seen> logins;
  for (const FakeVault::Seen& request : seen()) {
    if (request.path == kCertLogin) {
      logins.push_back(request);
    } else {
      EXPECT_FALSE(request.hasHeader("X-Test-Client")) << request.path;
    }
  }
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].method, "PUT");
  EXPECT_EQ(logins[0].body, "{}");
  EXPECT_EQ(logins[0].header("X-Test-Client"), "cert-login");
  EXPECT_FALSE(logins[0].hasHeader("X-Vault-Token"));
  expectNotLogged({rootToken.text, appToken});
}

// A role that drifted to other policies still logs in, with a token that
// cannot reach the secrets: the login's policies tell them apart.
TEST_F(CertLogin, LoginPoliciesTellWhetherTheTokenHoldsTheAppPolicy) {
  const struct {
    const char* rolePolicies;
    std::vector<std::string> policies;
    bool app;
  } cases[] = {
      {"quorvel-policy", {"default", "quorvel-policy"}, true},
      {"default", {"default"}, false},
      {"readers,quorvel-policy", {"default", "readers", "quorvel-policy"}, true},
      {"quorvel-policy-old", {"default", "quorvel-policy-old"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rolePolicies);
    writeRole(c.rolePolicies);
    Result<AppLogin> done = logIn();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_THAT(done->policies, ElementsAreArray(c.policies));
    EXPECT_EQ(hasAppPolicy(*done), c.app);
  }
  EXPECT_FALSE(hasAppPolicy(AppLogin{}));
}

TEST_F(CertLogin, RefusedLoginIsAFailedLoginNotTheEndOfTheRun) {
  // No role trusts the certificate.
  Result<AppLogin> done = logIn();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_THAT(done.error().message, HasSubstr("invalid certificate or no client certificate supplied"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], logText("failed to login: " + done.error().message));
}

// An answer that names no token logs nobody in.
TEST_F(CertLogin, AnswerWithoutATokenIsAFailedLogin) {
  writeRole();
  const struct {
    const char* name;
    const char* answer;
    const char* message;
  } cases[] = {
      {"no auth", R"({"data":{}})", "no auth info was returned after cert login"},
      {"empty client token", R"({"auth":{"client_token":"","policies":[]}})",
       "no auth info was returned after cert login: the answer's client_token is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("PUT", kCertLogin, 200, c.answer);
    Result<AppLogin> done = logIn();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_FALSE(done.error().endsRun);
  }
  EXPECT_TRUE(fake.unused().empty());
}

// A failed login, not the end of the run: the setup issues what is missing.
TEST_F(CertLogin, MissingLoginFileFailsTheLogin) {
  writeRole();
  for (const std::string* path : {&config.caCertPath, &config.clientCertPath, &config.clientKeyPath}) {
    SCOPED_TRACE(*path);
    const std::string file = *path;
    const std::string kept = file + ".kept";
    std::filesystem::rename(file, kept);
    Result<AppLogin> done = logIn();
    std::filesystem::rename(kept, file);
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().endsRun);
    EXPECT_THAT(done.error().message, StartsWith("Failed to create certificate authentication client: "));
    // A missing half of the client pair is one that issuing again mends.
    if (path != &config.caCertPath) {
      EXPECT_EQ(done.error().kind, ErrorKind::reissue);
    }
  }
  EXPECT_EQ(countRequests("PUT", kCertLogin), 0u);
  // With every file back the same login goes through.
  EXPECT_TRUE(logIn());
}

// A login that gets no answer (a server whose certificate the given CA does
// not vouch for, a dropped connection) fails the login alone.
TEST_F(CertLogin, LoginWithoutAnAnswerFailsTheLogin) {
  writeRole();
  fake.failWith("PUT", kCertLogin,
                "Put \"" + vault::address(client) + "/v1/auth/cert/login\": tls: failed to verify certificate");
  Result<AppLogin> done = logIn();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_EQ(done.error().kind, ErrorKind::transport);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], logText("failed to login: " + done.error().message));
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
    ASSERT_TRUE(vault::write(client, rootToken, "sys/auth/kubernetes", {{"type", "kubernetes"}}));
    ASSERT_TRUE(
        vault::write(client, rootToken, "auth/kubernetes/config",
                     {{"kubernetes_host", "https://kubernetes.default.svc"}, {"kubernetes_ca_cert", clusterCa}}));
    ASSERT_TRUE(vault::write(client, rootToken, "auth/kubernetes/role/webapp",
                             {{"bound_service_account_names", "default"},
                              {"bound_service_account_namespaces", "default"},
                              {"policies", kPolicyName}}));
    model.registerKubernetesToken(kJwt, "default", "default");
    clearJournal();
  }

  // In the child: the pod's token file (none when `jwt` is null), then the
  // login on a fresh client of the model whose environment gave it kBefore.
  // Prints what the run would see afterwards (where the model says the
  // token came from, never the token itself, and the policies), and every
  // request the login sent, its body as JSON in key order and whether it
  // carried a token.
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
    Result<AppLogin> done = login(clt, AuthConfig{}, true);
    if (done) {
      auto issued = model.tokens.find(done->token.text);
      std::string policies;
      for (const std::string& policy : done->policies) policies += (policies.empty() ? "" : ",") + policy;
      std::fprintf(stderr, "\nloggedin=1 token=%s policies=%s app=%d\n",
                   issued == model.tokens.end() ? "unknown"
                   : issued->second.root        ? "root"
                                                : issued->second.origin.c_str(),
                   policies.c_str(), hasAppPolicy(*done) ? 1 : 0);
    } else {
      std::fprintf(stderr, "\nloggedin=0\n");
    }
    for (const sealkeep::testing::FakeVault::Seen& request : seen()) {
      Result<Json> body = parseJson(request.body.value_or(""));
      std::fprintf(stderr, "sent=%s %s %s token=%s\n", request.method.c_str(), request.path.c_str(),
                   body ? toJsonText(*body).c_str() : "<not JSON>",
                   request.hasHeader("X-Vault-Token") ? "sent" : "none");
    }
    if (!done) std::fprintf(stderr, "error=%s\n", done.error().message.c_str());
    std::fflush(stderr);
    _exit(done ? kLoggedIn : (done.error().endsRun ? kEnded : kRefused));
  }

  static constexpr char kJwt[] = "eyJhbGciOiJSUzI1NiJ9.registered-service-account.c2lnbmF0dXJl";
};

TEST_F(KubeLogin, SuccessGivesTheApplicationsTokenAndPolicies) {
  // One login request, a PUT with the pod's token and the role, and no
  // token of its own.
  EXPECT_EXIT(loginInPod(kJwt), ExitedWithCode(kLoggedIn),
              "\nloggedin=1 token=auth/kubernetes/login policies=default,quorvel-policy app=1\n" +
                  literally(std::string("sent=PUT ") + kKubeLogin + " " +
                            toJsonText(JsonObject{{"jwt", kJwt}, {"role", "webapp"}}) + " token=none") +
                  "\n$");
}

TEST_F(KubeLogin, RefusedTokenIsAFailedLogin) {
  // The harness never registered this one with the cluster.
  EXPECT_EXIT(loginInPod("eyJhbGciOiJSUzI1NiJ9.unknown-account.c2ln"), ExitedWithCode(kRefused),
              "unable to log in with auth: .*\nloggedin=0\nsent=PUT " + literally(kKubeLogin) +
                  " [^\n]* token=none\nerror=.*permission denied");
}

TEST_F(KubeLogin, MissingTokenFileEndsTheRun) {
  // No request at all: the error follows at once.
  EXPECT_EXIT(loginInPod(nullptr), ExitedWithCode(kEnded),
              "\nloggedin=0\nerror=Failed to enable kubernetes authentication method: ");
}

}  // namespace
}  // namespace sealkeep::auth
