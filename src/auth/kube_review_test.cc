/*
 * Tests tokenAccount on hand-built tokens and reviewRefusedLogin against the test server's
 * simulated Kubernetes API. ReviewTest makes a pod whose token file holds a fresh token,
 * optionally registers that token with the simulated cluster, and runs the review under a log
 * capture. reviewed checks that neither the logged lines nor the run-ending line contain the
 * token, and that any failure ends the run. The cases cover a valid token of the role's account,
 * each refusal the setup cannot mend, and reviews that cannot be made at all.
 */
#include "auth/kube_review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "tests/support/file_testing.h"
#include "tests/support/kube_testing.h"
#include "tests/support/log_testing.h"
#include "tests/support/server_test_base.h"

namespace sealkeep::auth {
namespace {

using ::sealkeep::testing::ScopedTempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A token shaped like the cluster's: its claims name `ns`/`account`.
std::string tokenOf(std::string_view ns, std::string_view account, std::string_view salt) {
  // Encodes a segment the way JWT segments are: base64url, with '+' and '/' swapped for '-' and
  // '_' and the padding cut at the first '='.
  auto part = [](std::string_view json) {
    std::string text = base64Encode(json);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text.substr(0, text.find('='));
  };
  // Header, claims and a fixed signature segment; tokenAccount never checks the signature, and the
  // salt goes into "jti" so tokens from different pods differ.
  return part(R"({"alg":"RS256"})") + "." +
         part(R"({"sub":"system:serviceaccount:)" + std::string(ns) + ":" + std::string(account) + R"(","jti":")" +
              std::string(salt) + R"("})") +
         ".c2lnbmF0dXJl";
}

TEST(TokenAccountTest, TheClaimsNameTheAccount) {
  EXPECT_EQ(tokenAccount(tokenOf("team", "app", "1")), "team/app");
  const std::string legacy =
      base64Encode(R"({"iss":"kubernetes/serviceaccount","kubernetes.io/serviceaccount/namespace":"ops",)"
                   R"("kubernetes.io/serviceaccount/service-account.name":"runner"})");
  // A token without "sub", so tokenAccount must fall back to the Secret-token claims.
  EXPECT_EQ(tokenAccount("e30." + legacy + ".sig"), "ops/runner");
  // Each of these odd tokens must give "" rather than an account or a failure.
  for (const char* odd : {"", "no-dots", "a.!!!.c", "e30.e30.sig", "e30.bm90IGpzb24.sig"}) {
    EXPECT_EQ(tokenAccount(odd), "") << odd;
  }
}

class ReviewTest : public ::sealkeep::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Each test starts from a reset simulated cluster, so tokens and refusals from earlier tests
    // are gone.
    ASSERT_TRUE(::sealkeep::testing::resetKube(server()));
  }

  // A pod of `ns`/`account` whose token the cluster knows (`known`).
  AuthConfig podOf(std::string_view ns, std::string_view account, bool known = true) {
    auto pod = ::sealkeep::testing::makePod(server(), dir_.dir, ns, account, false);
    EXPECT_TRUE(pod);
    // Kept in token_ so reviewed can search every logged and ending line for it.
    token_ = tokenOf(ns, account, dir_.dir);
    ::sealkeep::testing::writeText(pod->where.tokenPath, token_);
    // A token left unregistered is one the simulated API server answers with 401.
    if (known) {
      EXPECT_TRUE(::sealkeep::testing::registerKubernetesToken(server(), token_, ns, account));
    }
    AuthConfig config;
    // The maker reviewRefusedLogin calls to reach the simulated API server as this pod.
    config.kubeApi = pod->maker();
    return config;
  }

  // The review's outcome: the run's fatal line ("" when it goes on) and the
  // lines logged; none of them carries the token.
  std::pair<std::string, std::vector<std::string>> reviewed(const AuthConfig& config) {
    ScopedLogCapture capture;
    Result<void> done = reviewRefusedLogin(config);
    std::vector<std::string> lines = ::sealkeep::testing::logMessages(capture.take());
    const std::string ending = ::sealkeep::testing::endingLine(done);
    // A failed review must be an error that ends the run, never one the caller would retry.
    EXPECT_TRUE(done || done.error().endsRun);
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(token_)));
    EXPECT_THAT(ending, ::testing::Not(HasSubstr(token_)));
    return {ending, lines};
  }

  ScopedTempDir dir_;
  std::string token_;
};

TEST_F(ReviewTest, TheRolesAccountWithAValidTokenGoesOnToTheSetup) {
  // default/default is the role's account here, as the expected line and the refusal messages
  // below both show.
  auto [ending, lines] = reviewed(podOf("default", "default"));
  EXPECT_EQ(ending, "");
  EXPECT_THAT(lines, ElementsAre("The Kubernetes API server finds the application's token valid, for the service "
                                 "account default/default that the role webapp allows"));
  // Exactly the Vault server's request: the token as its bearer and as the one reviewed.
  const JsonArray sent = ::sealkeep::testing::journalEntries(server(), "/apis/authentication.k8s.io/v1/tokenreviews");
  // A successful review is made with exactly one request.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(::sealkeep::testing::header(sent[0], "authorization"), "Bearer " + token_);
  EXPECT_THAT(::sealkeep::testing::text(sent[0], "body"), HasSubstr(R"("token":")" + token_ + "\""));
}

// Every case ends the run; those that only log are in
// AReviewThatCannotBeMadeLeavesTheVerdictToTheSetup.
TEST_F(ReviewTest, EachRefusalThatNoSetupMendsEndsTheRunSayingWhy) {
  struct Case {
    std::string name;
    std::string ns = "default";
    std::string account = "default";
    bool known = true;
    // A server rule replacing the tokenreviews answer, for a 201 reply that still does not
    // authenticate.
    std::string rule = "";
    // A resource on which the simulated cluster refuses `create`, giving the 403 of a missing
    // binding.
    std::string refused = "";
    std::string ending;
  } cases[] = {
      {.name = "no auth-delegator binding",
       .ns = "team",
       .account = "app",
       .refused = "tokenreviews",
       .ending = "The Kubernetes API server refused to review the application's service-account token (403 "
                 "Forbidden: tokenreviews.authentication.k8s.io is forbidden: User \"system:serviceaccount:team:app\" "
                 "cannot create resource \"tokenreviews\" in API group \"authentication.k8s.io\" at the cluster "
                 "scope): the service account team/app lacks the system:auth-delegator binding, which the Vault "
                 "server needs to check its logins with its own token; bind the ClusterRole system:auth-delegator "
                 "to it"},
      {.name = "a token the cluster does not know",
       .known = false,
       .ending = "The application's service-account token is not valid (the Kubernetes API server answered 401 "
                 "Unauthorized: Unauthorized): it is invalid or expired, or the pod or Secret it was bound to is "
                 "gone; the Vault server refuses its logins for the same reason"},
      {.name = "a review that does not authenticate it",
       .rule = R"({"method":"POST","path":"/apis/authentication.k8s.io/v1/tokenreviews","status":201,)"
               R"("body":{"kind":"TokenReview","status":{"user":{},"error":"[token has been invalidated]"}}})",
       .ending = "The application's service-account token is not valid (the Kubernetes API server's review says: "
                 "[token has been invalidated]): it is invalid or expired, or the pod or Secret it was bound to is "
                 "gone; the Vault server refuses its logins for the same reason"},
      {.name = "another account",
       .ns = "default",
       .account = "builder",
       .ending = "The application's token is that of the service account default/builder, which the role webapp "
                 "does not allow: it allows the service account default of the namespace default"},
      {.name = "another namespace",
       .ns = "payments",
       .account = "default",
       .ending = "The application's token is that of the service account payments/default, which the role webapp "
                 "does not allow: it allows the service account default of the namespace default"},
  };
  for (const Case& c : cases) {
    // Reset and clear rules per case, so one case's rule, refusal or registered token does not
    // leak into the next.
    ASSERT_TRUE(::sealkeep::testing::resetKube(server()));
    ASSERT_TRUE(::sealkeep::testing::clearRules(server()));
    const AuthConfig config = podOf(c.ns, c.account, c.known);
    // Added after podOf, so the reset there cannot drop it.
    if (!c.rule.empty()) rule(c.rule);
    if (!c.refused.empty()) {
      ASSERT_TRUE(::sealkeep::testing::kubeRefusals(
          server(), JsonArray{JsonObject{{"verb", "create"}, {"resource", c.refused}}}));
    }
    auto [ending, lines] = reviewed(config);
    EXPECT_EQ(ending, c.ending) << c.name;
    // A run-ending refusal logs nothing; everything it says is in the ending line.
    EXPECT_THAT(lines, IsEmpty()) << c.name;
  }
}

TEST_F(ReviewTest, AReviewThatCannotBeMadeLeavesTheVerdictToTheSetup) {
  AuthConfig config = podOf("default", "default");
  // Repeated 503 answers make the review fail without an ending, leaving the verdict to the setup.
  rule(R"({"method":"POST","path":"/apis/authentication.k8s.io/v1/tokenreviews","times":3,"status":503})");
  auto [unavailable, lines] = reviewed(config);
  EXPECT_EQ(unavailable, "");
  EXPECT_THAT(lines, ElementsAre("Could not ask the Kubernetes API server why the login was refused (503 Service "
                                 "Unavailable): setting the server up"));

  // A maker that fails exercises the exit taken before any request is made.
  config.kubeApi = [] { return Result<kube::Api>(fail("cannot read the pod's namespace: open /x: no such file")); };
  auto [noApi, noApiLines] = reviewed(config);
  EXPECT_EQ(noApi, "");
  EXPECT_THAT(noApiLines, ElementsAre("Could not ask the Kubernetes API server why the login was refused (cannot read "
                                      "the pod's namespace: open /x: no such file): setting the server up"));
}

}  // namespace
}  // namespace sealkeep::auth
