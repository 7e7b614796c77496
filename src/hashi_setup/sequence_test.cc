#include "hashi_setup/sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/server_test_base.h"
#include "tests/support/test_server.h"

namespace sealkeep {
namespace {

using ::sealkeep::testing::ScopedEnv;
using ::sealkeep::testing::TestServer;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(SequenceTest, ServerStateChoosesTheSealBranch) {
  struct Case {
    bool initialized;
    bool sealed;
    SealBranch branch;
  } cases[] = {
      {false, true, SealBranch::initialise},
      {false, false, SealBranch::initialise},
      {true, true, SealBranch::unseal},
      {true, false, SealBranch::login},
  };
  for (const Case& c : cases) {
    vault::HealthStatus health;
    health.Initialized = c.initialized;
    health.Sealed = c.sealed;
    EXPECT_EQ(chooseSealBranch(health), c.branch) << c.initialized << c.sealed;
  }
}

// What a whole run left: its exit status and what it wrote to stderr (the
// log and any usage text). The run keeps no state of its own between calls,
// so each call is a run of its own, as a separate process would be.
struct Ran {
  int status;
  std::string output;
};

Ran runWith(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"sealkeep"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  ScopedLogCapture logCapture;
  const int status = runSealkeep(static_cast<int>(argv.size()), argv.data());
  return {status, logCapture.take()};
}

// The run ended with `status` and its output matches `pattern` (a regular
// expression that may match any part of it).
void expectRun(const Ran& ran, int status, const std::string& pattern) {
  EXPECT_EQ(ran.status, status) << ran.output;
  EXPECT_THAT(ran.output, ContainsRegex(pattern));
}

// Nothing may be listening here, so a run that got as far as the server
// would end with status 1 rather than the status a test expects.
constexpr const char* kNoServer = "https://127.0.0.1:1";

TEST(SequenceRunTest, CommandLineStatuses) {
  expectRun(runWith({"-h"}), 0, "^Usage of sealkeep:\n  -b string\n");
  expectRun(runWith({"-b", kNoServer, "--help", "-x"}), 0, "^Usage of sealkeep:\n");
  expectRun(runWith({"-x"}), 2, "^flag provided but not defined: -x\nUsage of sealkeep:\n");
  expectRun(runWith({"-b", kNoServer, "-c"}), 2, "^flag needs an argument: -c\nUsage of sealkeep:\n");
}

TEST(SequenceRunTest, BadSecretRequestStopsBeforeTheServer) {
  // Two dated lines: the parser's message, then the caller's.
  const char* twoLines =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error parsing json string: [^\n]+\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "Failed to parse create secret data: [^\n]+\n$";
  for (const char* request :
       {"not json", "[1]", "null", R"({"data":{"k":"v"}})", R"({"path":"../../sys/x","data":{"k":"v"}})"}) {
    SCOPED_TRACE(request);
    expectRun(runWith({"-b", kNoServer, "-c", request}), 2, twoLines);
  }
}

// Against the Vault test server, up to the health check.
class SequenceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ::sealkeep::testing::startServer();
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    caCert_ = std::make_unique<ScopedEnv>("VAULT_CACERT", server_.caCertFile);
  }
  // The options of a run aimed at the test server in certificate mode.
  std::vector<std::string> args(std::initializer_list<std::string> more) {
    std::vector<std::string> all = {"-b", server_.address, "-f", server_.dir + "/no-kube-ca.crt", "-d", server_.dir};
    all.insert(all.end(), more);
    return all;
  }
  TestServer server_;
  std::unique_ptr<ScopedEnv> caCert_;
};

TEST_F(SequenceServerTest, BadSecretRequestSendsNothing) {
  expectRun(runWith(args({"-c", R"({"path":"../../../sys/policy/x","data":{"k":"v"}})"})), 2,
            "Failed to parse create secret data: ");
  Json seen = ::sealkeep::testing::journal(server_);
  ASSERT_TRUE(seen.asArray());
  EXPECT_TRUE(seen.asArray()->empty()) << toJsonText(seen);
}

TEST_F(SequenceServerTest, HealthIsAskedAndLoggedWhole) {
  // A server that is up, and a run that goes all the way under the given
  // root token: the health answer is the rule's, the rest the server's own.
  Result<std::string> root = ::sealkeep::testing::initializeAndUnseal(server_);
  ASSERT_TRUE(root) << root.error().message;
  std::filesystem::create_directories(server_.dir + "/creds");
  std::filesystem::copy_file(server_.caCertFile, server_.dir + "/creds/vault.crt.base");
  std::filesystem::copy_file(server_.caKeyFile, server_.dir + "/creds/vault.key.base");
  ASSERT_TRUE(::sealkeep::testing::clearJournal(server_));
  // The server\'s texts reach the terminal as text: no title change, no NUL.
  JsonObject body = {{"initialized", true},
                     {"sealed", false},
                     {"standby", false},
                     {"version", "1.17.0"},
                     {"server_time_utc", JsonNumber{"7"}},
                     {"cluster_name", std::string("c\x1b]0;pwned\x07\0x", 13)}};
  ASSERT_TRUE(::sealkeep::testing::addRule(
      server_, JsonObject{{"path", "/v1/sys/health"}, {"status", JsonNumber{"200"}}, {"body", body}}));
  expectRun(runWith(args({"-r", *root})), 0,
            "Vault Status: &\\{Initialized:true Sealed:false Standby:false PerformanceStandby:false "
            "[^\n]*ServerTimeUTC:7 Version:1.17.0 ClusterName:c\\\\x1b]0;pwned\\\\x07\\\\x00x ");
  JsonArray health = ::sealkeep::testing::journalEntries(server_, "/v1/sys/health");
  EXPECT_EQ(health.size(), 1u);
  // The given token was used, and it is not one the run may revoke.
  JsonArray methods = ::sealkeep::testing::journalEntries(server_, "/v1/sys/auth");
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(::sealkeep::testing::header(methods[0], "x-vault-token"), *root);
  EXPECT_EQ(::sealkeep::testing::journalEntries(server_, "/v1/auth/cert/login").size(), 1u);
  // Only the application's token is revoked, once the run is done with it.
  JsonArray revoked = ::sealkeep::testing::journalEntries(server_, "/v1/auth/token/revoke-self");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_NE(::sealkeep::testing::header(revoked[0], "x-vault-token"), *root);
  EXPECT_NE(::sealkeep::testing::header(revoked[0], "x-vault-token"), "");
}

TEST_F(SequenceServerTest, FailedHealthRequestIsFatal) {
  // The server's error text tries to pass a line of its own off as the tool's.
  const char* forged = "boom\n2026/12/15 05:00:00 Successfully regenerated root token\x1b[8m";
  ASSERT_TRUE(::sealkeep::testing::addRule(server_, JsonObject{{"path", "/v1/sys/health"},
                                                               {"status", JsonNumber{"500"}},
                                                               {"body", JsonObject{{"errors", JsonArray{forged}}}}}));
  expectRun(runWith(args({})), 1,
            "Failed to get Vault health: Error making API request\\.\n\n"
            "\tURL: GET https://[^\n]*/v1/sys/health[^\n]*\n\tCode: 500\\. Errors:\n\n\t\\* boom\n"
            "\t2026/12/15 05:00:00 Successfully regenerated root token\\\\x1b\\[8m\n");
}

TEST_F(SequenceServerTest, ClientThatCannotBeBuiltIsFatal) {
  ScopedEnv badCa("VAULT_CACERT", server_.dir + "/missing-ca.pem");
  expectRun(runWith(args({})), 1,
            "Failed to initialize Vault client: error encountered setting up default configuration: ");
  Json seen = ::sealkeep::testing::journal(server_);
  ASSERT_TRUE(seen.asArray());
  EXPECT_TRUE(seen.asArray()->empty()) << toJsonText(seen);
}

}  // namespace
}  // namespace sealkeep
