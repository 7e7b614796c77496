/*
 * Tests regen, xorBytes, takeOwnRootToken and regainRootToken against a fake server that SetUp
 * initialises and unseals, then clears of counted requests. Rules on the fake refuse or answer
 * chosen requests, so each test can fail one key, one cancel or one trade. It then checks the log
 * lines, how many requests of each kind were sent, and whether an attempt is left open. Logs are
 * captured per call, and the lines are checked never to hold the token obtained.
 */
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

// Paths the fake is told to refuse or answer and whose requests are counted. A DELETE on the
// attempt path is a cancel.
constexpr char kAttempt[] = "/v1/sys/generate-root/attempt";
constexpr char kUpdate[] = "/v1/sys/generate-root/update";
// Spelled exactly as regen logs it, so the lines compare equal.
const std::string kOpened = "Successfully initialzed root token generate process";
const std::string kCancelled = "Cancelled the incomplete root token generate process";

// The line regen writes after each accepted key, carrying the server's progress count.
std::string progress(int n) { return "Successfully updated root token generate process: " + std::to_string(n); }

TEST(XorBytes, NeedsEqualLengths) {
  // 0x0f ^ 0xff = 0xf0 and 0xf0 ^ 0xff = 0x0f.
  EXPECT_EQ(xorBytes("\x0f\xf0", "\xff\xff").value_or("?"), "\xf0\x0f");
  // Two empty inputs give an empty result, not an error. regen turns that case into a failure
  // itself.
  EXPECT_EQ(xorBytes("", "").value_or("?"), "");
  Result<std::string> unequal = xorBytes("abc", "");
  ASSERT_FALSE(unequal);
  // The size of the first argument comes first, then the second.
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
    // Forgets the init and unseal requests, so the counts in each test are of its own calls alone.
    server.forgetRequests();
  }
  // Runs regen with the log captured into `logged`.
  Result<std::string> run(const std::vector<std::string>& with) {
    // The capture covers only this one call, so `logged` holds just its lines.
    ScopedLogCapture logCapture;
    Result<std::string> token = regen(client, with);
    logged = logMessages(logCapture.take());
    return token;
  }
  bool attemptOpen() { return server.generateRootInProgress(); }

  OwnRootTokens own;
  SealConfig config{};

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
  // The third key completes the generation and regen returns, so the fourth and fifth keys are
  // never sent and nothing is cancelled.
  EXPECT_EQ(server.requests("PUT", kUpdate), 3u);
  EXPECT_EQ(server.requests("DELETE", kAttempt), 0u);
  // The new token appears in no log line.
  for (const std::string& line : logged) EXPECT_EQ(line.find(*token), std::string::npos);
}

TEST_F(Regen, RefusedKeyIsLoggedAndTheNextTried) {
  // With the second update refused, the five keys give four updates: progress 1, the refusal, then
  // 2 and 3. A refused key is skipped, not fatal.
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
  // Two keys are too few: the loop ends without a held error, so the result is the generic message
  // and the attempt is cancelled.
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
  // With the last key refused, lastError still holds that refusal when the keys run out, so it
  // becomes the result instead of the generic message.
  server.refuse(kUpdate, 3, 1);
  Result<std::string> token = run({keys[0], keys[1], keys[2]});
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().message, ::testing::HasSubstr("refused by rule"));
  EXPECT_EQ(logged.back(), kCancelled);
  EXPECT_FALSE(attemptOpen());
}

// A rate limit that outlasted the transport's waits, or no answer at all,
// meets every further key the same way: the attempt is cancelled at once
// and nothing more is sent.
TEST_F(Regen, AnUpdateThatCannotGetThroughCancelsAtOnce) {
  // Rate-limited: the first key is accepted and the second gets 429, so two PUTs. No answer: the
  // first update already fails, so one PUT. Either way regen cancels without trying the remaining
  // keys.
  for (bool rateLimited : {true, false}) {
    SCOPED_TRACE(rateLimited ? "429" : "no answer");
    server.clearRules();
    server.forgetRequests();
    if (rateLimited) {
      server.rule(
          "PUT", kUpdate, 2, 0, 429,
          JsonObject{{"errors", JsonArray{"request path \"sys/generate-root/update\": rate limit quota exceeded"}}});
    } else {
      server.fake.failWith("PUT", kUpdate, "connection reset by peer");
    }
    Result<std::string> token = run(keys);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, rateLimited ? ErrorKind::rateLimited : ErrorKind::transport);
    EXPECT_EQ(logged.back(), kCancelled);
    EXPECT_EQ(server.requests("PUT", kUpdate), rateLimited ? 2u : 1u);
    EXPECT_FALSE(attemptOpen());
  }
}

TEST_F(Regen, RefusedCancelIsLoggedAndTheErrorStaysTheKeys) {
  // The cancel is refused. It is logged, but the returned error stays the one about the keys.
  server.rule("DELETE", kAttempt, 1, 1, 400, JsonObject{{"errors", JsonArray{"cancel refused"}}});
  Result<std::string> token = run({keys[0]});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "the unseal keys did not complete the root token generation");
  ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[1], progress(1));
  EXPECT_THAT(logged[2], ::testing::StartsWith("Failed to cancel root token generate process: "));
  EXPECT_THAT(logged[2], ::testing::HasSubstr("cancel refused"));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);
  // Because the cancel failed, the attempt remains open on the server.
  EXPECT_TRUE(attemptOpen());
}

TEST_F(Regen, EmptyKeyListOpensAndCancels) {
  // No keys: an attempt is still opened, then cancelled with no update sent.
  Result<std::string> token = run({});
  ASSERT_FALSE(token);
  EXPECT_THAT(logged, ElementsAre(kOpened, kCancelled));
  EXPECT_EQ(server.requests("PUT", kUpdate), 0u);
  EXPECT_FALSE(attemptOpen());
}

// An attempt left open by a run that was killed halfway would block every
// later regeneration: it is cancelled once, and ours started again.
TEST_F(Regen, CancelsAStaleAttemptOnceAndStartsAgain) {
  // Leaves an attempt open, as a killed run would. openAttempt finds it in progress, cancels it
  // and opens again, giving one DELETE and two attempt PUTs.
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
  // The reopened attempt is answered "in progress" again. openAttempt cancels only once, so regen
  // fails before sending any key.
  server.rule("PUT", kAttempt, 2, 1, 400, JsonObject{{"errors", JsonArray{"root generation already in progress"}}});
  logged.clear();
  token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_THAT(logged.back(), ::testing::StartsWith("Failed to initialize root token generate process: "));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);
  EXPECT_EQ(server.requests("PUT", kUpdate), 0u);
}

TEST_F(Regen, EmptyOtpFailsAtTheXor) {
  // An empty OTP against a completed update that carries 28 bytes: the XOR reports 28 != 0 and the
  // attempt is cancelled.
  server.rule("PUT", kAttempt, 1, 1, 200, JsonObject{{"nonce", "n-1"}, {"otp", ""}});
  std::string encoded = base64Encode(std::string(28, 'x'));
  // 28 bytes encode to 40 characters ending in two '='. With them stripped the decode still yields
  // 28 bytes, as the expected error shows.
  encoded.erase(encoded.find_last_not_of('=') + 1);
  server.rule(
      "PUT", kUpdate, 1, 1, 200,
      JsonObject{{"nonce", "n-1"}, {"progress", JsonNumber{"3"}}, {"complete", true}, {"encoded_token", encoded}});
  Result<std::string> token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "length of byte slices is not equivalent: 28 != 0");
  // The first update already reports completion, so progress 3 is the only progress line.
  EXPECT_THAT(logged, ElementsAre(kOpened, progress(3), kCancelled));
}

TEST_F(Regen, AnEmptyTokenIsAFailedGeneration) {
  // An empty OTP and an empty encoded token XOR to nothing without a fault.
  server.rule("PUT", kAttempt, 1, 0, 200, JsonObject{{"nonce", "n-1"}, {"otp", ""}});
  server.rule("PUT", kUpdate, 1, 0, 200,
              JsonObject{{"nonce", "n-1"}, {"progress", JsonNumber{"3"}}, {"complete", true}, {"encoded_token", ""}});
  Result<std::string> token = run(keys);
  ASSERT_FALSE(token);
  // The XOR of two empty strings succeeds, and regen turns the empty result into this error.
  EXPECT_EQ(token.error().message, "the root token generation completed without a token");
  EXPECT_THAT(logged, ElementsAre(kOpened, progress(3), kCancelled));
  EXPECT_EQ(server.requests("DELETE", kAttempt), 1u);

  ScopedLogCapture logCapture;
  // These keys suffice, so regainRootToken goes straight to regen and wraps its error in the
  // ending line. No token reaches `own`.
  Result<vault::Token> installed = regainRootToken(client, config, keys, own);
  logCapture.take();
  EXPECT_EQ(testing::endingLine(installed),
            "Failed to regenerate root token: the root token generation completed without a token");
  EXPECT_TRUE(own.held.empty());
}

TEST_F(Regen, MalformedEncodedTokenFailsAtTheXor) {
  // A 28-character OTP. The decode keeps the six bytes read before the fault, so the XOR compares
  // 6 with 28.
  server.rule("PUT", kAttempt, 1, 1, 200, JsonObject{{"nonce", "n-1"}, {"otp", "0123456789abcdefghijklmnopqr"}});
  // Eight good characters (six bytes), then a fault.
  server.rule("PUT", kUpdate, 1, 1, 200,
              JsonObject{{"progress", JsonNumber{"3"}}, {"complete", true}, {"encoded_token", "QUJDREVG*garbage"}});
  Result<std::string> token = run(keys);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "length of byte slices is not equivalent: 6 != 28");
}

// A root token the server has just handed over is traded for a short-lived
// one; the record says which tokens the run owns (with their accessors),
// and the server keeps nothing else of them. A failed revoke-self of the
// one handed over falls back on its accessor.
TEST_F(Regen, TakingARootTokenRecordsWhatTheRunOwns) {
  struct Case {
    std::vector<const char*> refused;  // paths refused once
    bool traded;                       // the run works on with a new, short-lived token
    bool leftUnrevoked;                // the obtained token outlived its trade
  } cases[] = {
      {{}, true, false},
      {{"/v1/auth/token/create-orphan"}, false, false},
      {{"/v1/auth/token/revoke-self"}, true, false},
      {{"/v1/auth/token/revoke-self", "/v1/auth/token/revoke-accessor"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused.empty() ? "nothing refused" : c.refused.back());
    server.clearRules();
    Result<std::string> obtained = run(keys);
    ASSERT_TRUE(obtained) << obtained.error().message;
    const std::string accessor = server.accessorOf(*obtained);
    // Refusals are set after regen, so that only the trade meets them.
    for (const char* path : c.refused) server.refuse(path, 1, 1);
    OwnRootTokens record;
    ScopedLogCapture logCapture;
    const vault::Token inUse = takeOwnRootToken(client, vault::Token{*obtained}, record);
    const std::vector<std::string> lines = logMessages(logCapture.take());
    EXPECT_EQ(inUse.text != *obtained, c.traded);
    // Only the working token is held. When the trade fails, that is the obtained token itself.
    ASSERT_EQ(record.held.size(), 1u);
    EXPECT_EQ(record.held[0].token, inUse);
    EXPECT_EQ(record.held[0].expires, c.traded);
    EXPECT_EQ(record.held[0].accessor, server.accessorOf(inUse.text));
    // The obtained token goes to unrevoked only when both revoke-self and revoke-by-accessor were
    // refused.
    EXPECT_EQ(record.unrevoked.size(), c.leftUnrevoked ? 1u : 0u);
    if (c.leftUnrevoked) {
      EXPECT_EQ(record.unrevoked[0].accessor, accessor);
    }
    EXPECT_TRUE(server.isRootToken(inUse.text));
    // The obtained token stays a root token when it was never traded or when neither way revoked
    // it. In the revoke-self-only case the accessor route succeeds.
    EXPECT_EQ(server.isRootToken(*obtained), !c.traded || c.leftUnrevoked);
    for (const std::string& line : lines) EXPECT_EQ(line.find(*obtained), std::string::npos) << line;
  }
}

// The line says what the server granted, not what was asked.
TEST_F(Regen, TheLoggedLifetimeIsTheOneGranted) {
  Result<std::string> obtained = run(keys);
  ASSERT_TRUE(obtained);
  // The server grants 120 seconds rather than the 15 minutes asked. The log line is built from the
  // granted lease, giving "2m".
  server.rule("PUT", "/v1/auth/token/create-orphan", 1, 1, 200,
              JsonObject{{"auth", JsonObject{{"client_token", "hvs.granted-for-two-minutes"},
                                             {"accessor", "acc-2m"},
                                             {"lease_duration", JsonNumber{"120"}}}},
                         {"warnings", JsonArray{"TTL of \"15m\" exceeded the effective max_ttl of \"2m\""}}});
  OwnRootTokens record;
  ScopedLogCapture logCapture;
  takeOwnRootToken(client, vault::Token{*obtained}, record);
  const std::vector<std::string> lines = logMessages(logCapture.take());
  EXPECT_THAT(lines, ::testing::Contains("Working with a root token that expires in 2m"));
  // The server's warning about the capped lifetime is logged as well.
  EXPECT_THAT(lines, ::testing::Contains(StartsWith("Vault warns on PUT auth/token/create-orphan: TTL of ")));
}

TEST_F(Regen, RegainingEndsTheRunWhenRegenerationFails) {
  ScopedLogCapture logCapture;
  // The first call, with enough keys, succeeds. Then updates are refused, so the second
  // regeneration fails and ends the run with its own line.
  Result<vault::Token> done = regainRootToken(client, config, {keys[0], keys[1], keys[2]}, own);
  logCapture.take();
  ASSERT_TRUE(done) << done.error().message;
  server.refuse(kUpdate, 1, 0);
  done = regainRootToken(client, config, {keys[0], keys[1], keys[2]}, own);
  logCapture.take();
  EXPECT_THAT(testing::endingLine(done), StartsWith("Failed to regenerate root token: "));
}

}  // namespace
}  // namespace sealkeep::seal
