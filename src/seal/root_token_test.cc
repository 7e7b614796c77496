#include "seal/root_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

using sealkeep::JsonNumber;
using sealkeep::JsonObject;
using ::testing::ElementsAre;
using testing::logMessages;
using ::testing::StartsWith;

constexpr char kAttempt[] = "/v1/sys/generate-root/attempt";
constexpr char kUpdate[] = "/v1/sys/generate-root/update";
const std::string kOpened = "Successfully initialzed root token generate process";
const std::string kCancelled = "Cancelled the incomplete root token generate process";

std::string progress(int n) { return "Successfully updated root token generate process: " + std::to_string(n); }

TEST(XorBytes, NeedsEqualLengths) {
  EXPECT_EQ(xorBytes("\x0f\xf0", "\xff\xff").value_or("?"), "\xf0\x0f");
  EXPECT_EQ(xorBytes("", "").value_or("?"), "");
  Result<std::string> unequal = xorBytes("abc", "");
  ASSERT_FALSE(unequal);
  EXPECT_EQ(unequal.error().message, "length of byte slices is not equivalent: 3 != 0");
}

// An initialised and unsealed server, and its five unseal keys.
class Regen : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<vault::InitResult> init = testing::initialiseDirectly(client);
    ASSERT_TRUE(init) << init.error().message;
    keys = init->keys_base64;
    ASSERT_TRUE(testing::unsealDirectly(client, keys));
    server.forgetRequests();
  }
  // Runs regen with the log captured into `logged`.
  Result<std::string> run(const std::vector<std::string>& with) {
    ScopedLogCapture logCapture;
    Result<std::string> token = regen(client, with);
    logged = logMessages(logCapture.take());
    return token;
  }
  bool attemptOpen() { return server.generateRootInProgress(); }

  OwnRootTokens own;

  testing::FakeSealServer server;
  vault::Client client = server.client();
  std::vector<std::string> keys;
  std::vector<std::string> logged;
};

TEST_F(Regen, ThreeOfFiveKeysMakeARootToken) {
  Result<std::string> token = run(keys);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(server.isRootToken(*token));
  EXPECT_THAT(logged, ElementsAre(kOpened, progress(1), progress(2), progress(3)));
  EXPECT_EQ(server.requests("PUT", kUpdate), 3u);
  EXPECT_EQ(server.requests("DELETE", kAttempt), 0u);
  for (const std::string& line : logged) EXPECT_EQ(line.find(*token), std::string::npos);
}

TEST_F(Regen, RefusedKeyIsLoggedAndTheNextTried) {
  server.refuse(kUpdate, 2, 1);
  Result<std::string> token = run(keys);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(server.isRootToken(*token));
  ASSERT_EQ(logged.size(), 5u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[1], progress(1));
  EXPECT_THAT(logged[2], ::testing::StartsWith("Failed to update root generate process: "));
  EXPECT_THAT(logged[2], ::testing::HasSubstr("refused by rule"));
  EXPECT_EQ(logged[3], progress(2));
  EXPECT_EQ(logged[4], progress(3));
  EXPECT_EQ(server.requests("PUT", kUpdate), 4u);
}

TEST_F(Regen, KeysThatRunOutCancelTheAttempt) {
  Result<std::string> token = run({keys[0], keys[1]});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "the unseal keys did not complete the root token generation");
  EXPECT_THAT(logged, ElementsAre(kOpened, progress(1), progress(2), kCancelled));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);
  EXPECT_FALSE(attemptOpen());

  // Nothing is left in the way of the next run.
  EXPECT_TRUE(run(keys));
}

TEST_F(Regen, RefusedLastKeyIsTheErrorAndTheAttemptIsCancelled) {
  server.refuse(kUpdate, 3, 1);
  Result<std::string> token = run({keys[0], keys[1], keys[2]});
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().message, ::testing::HasSubstr("refused by rule"));
  EXPECT_EQ(logged.back(), kCancelled);
  EXPECT_FALSE(attemptOpen());
}

TEST_F(Regen, RefusedCancelIsLoggedAndTheErrorStaysTheKeys) {
  server.rule("DELETE", kAttempt, 1, 1, 400, JsonObject{{"errors", JsonArray{"cancel refused"}}});
  Result<std::string> token = run({keys[0]});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "the unseal keys did not complete the root token generation");
  ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[1], progress(1));
  EXPECT_THAT(logged[2], ::testing::StartsWith("Failed to cancel root token generate process: "));
  EXPECT_THAT(logged[2], ::testing::HasSubstr("cancel refused"));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);
  EXPECT_TRUE(attemptOpen());
}

TEST_F(Regen, EmptyKeyListOpensAndCancels) {
  Result<std::string> token = run({});
  ASSERT_FALSE(token);
  EXPECT_THAT(logged, ElementsAre(kOpened, kCancelled));
  EXPECT_EQ(server.requests("PUT", kUpdate), 0u);
  EXPECT_FALSE(attemptOpen());
}

// An attempt left open by a run that was killed halfway would block every
// later regeneration: it is cancelled once, and ours started again.
TEST_F(Regen, CancelsAStaleAttemptOnceAndStartsAgain) {
  ASSERT_TRUE(vault::sysGenerateRootAttempt(client));
  server.forgetRequests();
  Result<std::string> token = run(keys);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(server.isRootToken(*token));
  EXPECT_EQ(logged.at(0), "Cancelled a root token generate process this run did not start");
  EXPECT_EQ(logged.at(1), kOpened);
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);
  EXPECT_EQ(server.requests("PUT", kAttempt), 2u);

  // Once only: an attempt that is back at once (another run) is not fought over.
  ASSERT_TRUE(vault::sysGenerateRootAttempt(client));
  server.forgetRequests();
  server.rule("PUT", kAttempt, 2, 1, 400, JsonObject{{"errors", JsonArray{"root generation already in progress"}}});
  logged.clear();
  token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_THAT(logged.back(), ::testing::StartsWith("Failed to initialize root token generate process: "));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);
  EXPECT_EQ(server.requests("PUT", kUpdate), 0u);
}

TEST_F(Regen, EmptyOtpFailsAtTheXor) {
  server.rule("PUT", kAttempt, 1, 1, 200, JsonObject{{"nonce", "n-1"}, {"otp", ""}});
  std::string encoded = base64Encode(std::string(28, 'x'));
  encoded.erase(encoded.find_last_not_of('=') + 1);
  server.rule(
      "PUT", kUpdate, 1, 1, 200,
      JsonObject{{"nonce", "n-1"}, {"progress", JsonNumber{"3"}}, {"complete", true}, {"encoded_token", encoded}});
  Result<std::string> token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "length of byte slices is not equivalent: 28 != 0");
  EXPECT_THAT(logged, ElementsAre(kOpened, progress(3), kCancelled));
}

TEST_F(Regen, AnEmptyTokenIsAFailedGeneration) {
  // An empty OTP and an empty encoded token XOR to nothing without a fault.
  server.rule("PUT", kAttempt, 1, 0, 200, JsonObject{{"nonce", "n-1"}, {"otp", ""}});
  server.rule("PUT", kUpdate, 1, 0, 200,
              JsonObject{{"nonce", "n-1"}, {"progress", JsonNumber{"3"}}, {"complete", true}, {"encoded_token", ""}});
  Result<std::string> token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "the root token generation completed without a token");
  EXPECT_THAT(logged, ElementsAre(kOpened, progress(3), kCancelled));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);

  vault::setToken(client, "");
  ScopedLogCapture logCapture;
  Result<void> installed = setClientToken(client, "", keys, own);
  logCapture.take();
  EXPECT_EQ(testing::endingLine(installed),
            "Failed to regenerate root token: the root token generation completed without a token");
  EXPECT_EQ(vault::token(client), "");
}

TEST_F(Regen, MalformedEncodedTokenFailsAtTheXor) {
  server.rule("PUT", kAttempt, 1, 1, 200, JsonObject{{"nonce", "n-1"}, {"otp", "0123456789abcdefghijklmnopqr"}});
  // Eight good characters (six bytes), then a fault.
  server.rule("PUT", kUpdate, 1, 1, 200,
              JsonObject{{"progress", JsonNumber{"3"}}, {"complete", true}, {"encoded_token", "QUJDREVG*garbage"}});
  Result<std::string> token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "length of byte slices is not equivalent: 6 != 28");
}

TEST_F(Regen, SetClientTokenInstallsAGivenTokenWithoutAsking) {
  ASSERT_TRUE(setClientToken(client, "hvs.given-token", {}, own));
  EXPECT_EQ(vault::token(client), "hvs.given-token");
  EXPECT_TRUE(own.obtained.empty());
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(Regen, SetClientTokenInstallsARegeneratedToken) {
  vault::setToken(client, "");
  ScopedLogCapture logCapture;
  ASSERT_TRUE(setClientToken(client, "", keys, own));
  logCapture.take();
  EXPECT_TRUE(server.isRootToken(vault::token(client)));
  EXPECT_THAT(own.obtained, ElementsAre(vault::token(client)));
}

// A root token the server has just handed over is traded for a short-lived
// one; the record says which tokens the run owns, and the server keeps
// nothing else of them.
TEST_F(Regen, InstallingARootTokenRecordsWhatTheRunOwns) {
  struct Case {
    const char* refusedPath;  // nullptr: nothing refused
    bool traded;              // the client works on with a new, short-lived token
    bool leftUnrevoked;       // the obtained token's revocation failed
  } cases[] = {
      {nullptr, true, false},
      {"/v1/auth/token/create-orphan", false, false},
      {"/v1/auth/token/revoke-self", true, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.refusedPath ? c.refusedPath : "nothing refused";
    server.clearRules();
    Result<std::string> obtained = run(keys);
    ASSERT_TRUE(obtained) << obtained.error().message;
    if (c.refusedPath) {
      server.refuse(c.refusedPath, 1, 1);
    }
    OwnRootTokens record;
    ScopedLogCapture logCapture;
    installOwnRootToken(client, *obtained, record);
    logCapture.take();
    const std::string inUse = vault::token(client);
    EXPECT_EQ(inUse != *obtained, c.traded) << name;
    EXPECT_THAT(record.obtained, ElementsAre(inUse)) << name;
    EXPECT_EQ(record.unrevoked, c.leftUnrevoked ? std::vector<std::string>{*obtained} : std::vector<std::string>{})
        << name;
    EXPECT_TRUE(server.isRootToken(inUse)) << name;
    EXPECT_EQ(server.isRootToken(*obtained), !c.traded || c.leftUnrevoked) << name;
  }
}

TEST_F(Regen, SetClientTokenEndsTheRunWhenRegenerationFails) {
  ScopedLogCapture logCapture;
  Result<void> done = setClientToken(client, "", {keys[0]}, own);
  logCapture.take();
  EXPECT_THAT(testing::endingLine(done),
              StartsWith("Failed to regenerate root token: the unseal keys did not complete"));
}

}  // namespace
}  // namespace sealkeep::seal
