#include "seal/active_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/log.h"
#include "tests/support/clock_testing.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

using sealkeep::JsonObject;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::logMessages;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kHealth[] = "/v1/sys/health";
constexpr char kLeader[] = "/v1/sys/leader";
constexpr char kAttempt[] = "/v1/sys/generate-root/attempt";
constexpr char kWaiting[] = "Waiting for the unsealed Vault node to become active";

vault::HealthStatus health(bool initialized, bool sealed, bool standby, std::optional<bool> haHealthy = {}) {
  vault::HealthStatus h;
  h.Initialized = initialized;
  h.Sealed = sealed;
  h.Standby = standby;
  h.HAConnectionHealthy = haHealthy;
  return h;
}

TEST(AwaitingActiveNode, OnlyAnUnsealedStandbyWithoutItsActiveNodeWaits) {
  EXPECT_TRUE(awaitingActiveNode(health(true, false, true)));
  EXPECT_TRUE(awaitingActiveNode(health(true, false, true, false)));
  EXPECT_FALSE(awaitingActiveNode(health(true, false, true, true)));  // forwards to its active node
  EXPECT_FALSE(awaitingActiveNode(health(true, false, false)));       // active
  EXPECT_FALSE(awaitingActiveNode(health(true, true, true)));         // sealed: nothing to wait for
  EXPECT_FALSE(awaitingActiveNode(health(false, true, true)));
}

// An unsealed node as a raft node answers before it has won its election.
Json standbyAnswer() { return JsonObject{{"initialized", true}, {"sealed", false}, {"standby", true}}; }

class WaitForActiveNode : public ::testing::Test {
 protected:
  std::vector<std::string> waitLogged(std::chrono::milliseconds limit) {
    ScopedLogCapture logCapture;
    waitForActiveNode(client, limit, 20ms);
    return logMessages(logCapture.take());
  }
  // The model as an unsealed server, so that what a standby passes to its
  // active node is answered as an unsealed one answers it.
  void unsealedModel() {
    Result<vault::InitResult> init = testing::initialiseDirectly(client);
    ASSERT_TRUE(init) << init.error().message;
    ASSERT_TRUE(testing::unsealDirectly(client, init->keys_base64));
    server.forgetRequests();
  }
  testing::FakeSealServer server;
  vault::Client client = server.client();
};

TEST_F(WaitForActiveNode, AnActiveNodeIsOneHealthRequestAndNoLine) {
  server.rule("GET", kHealth, 1, 0, 200, JsonObject{{"initialized", true}, {"sealed", false}, {"standby", false}});
  EXPECT_THAT(waitLogged(5s), IsEmpty());
  EXPECT_EQ(server.requests("GET", kHealth), 1u);
}

TEST_F(WaitForActiveNode, AStandbyIsPolledUntilActiveWithOneLine) {
  server.rule("GET", kHealth, 1, 2, 429, standbyAnswer());
  server.rule("GET", kHealth, 3, 0, 200, JsonObject{{"initialized", true}, {"sealed", false}, {"standby", false}});
  EXPECT_THAT(waitLogged(5s), ElementsAre(kWaiting));
  EXPECT_EQ(server.requests("GET", kHealth), 3u);
}

// A standby of a cluster (OpenBao reports no "ha_connection_healthy") that
// knows its active node forwards to it: nothing to wait for.
TEST_F(WaitForActiveNode, AStandbyThatKnowsItsActiveNodeIsNotWaitedFor) {
  unsealedModel();
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 0, 200,
              JsonObject{{"ha_enabled", true}, {"is_self", false}, {"leader_address", "https://10.0.0.1:8200"}});
  EXPECT_THAT(waitLogged(5s), IsEmpty());
  EXPECT_EQ(server.requests("GET", kHealth), 1u);
  EXPECT_EQ(server.requests("GET", kLeader), 1u);
}

// Seen on OpenBao right after an unseal: no leader known, then the node
// itself while its health still says standby; both are waited through.
TEST_F(WaitForActiveNode, NoLeaderYetOrThisNodeTakingOverKeepsTheWaitGoing) {
  unsealedModel();
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 1, 200, JsonObject{{"ha_enabled", true}, {"is_self", false}});
  server.rule("GET", kLeader, 2, 1, 200,
              JsonObject{{"ha_enabled", true}, {"is_self", true}, {"leader_address", "https://127.0.0.1:8200"}});
  server.rule("GET", kLeader, 3, 0, 200,
              JsonObject{{"ha_enabled", true}, {"is_self", false}, {"leader_address", "https://10.0.0.1:8200"}});
  EXPECT_THAT(waitLogged(5s), ElementsAre(kWaiting));
  EXPECT_EQ(server.requests("GET", kLeader), 3u);
}

TEST_F(WaitForActiveNode, TheWaitIsBoundedAndTheRunCarriesOn) {
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(waitLogged(300ms),
              ElementsAre(kWaiting, "Vault did not report an active node within 0 s after the unseal; carrying on"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_GE(server.requests("GET", kHealth), 2u);
}

TEST_F(WaitForActiveNode, AFailedHealthRequestOrASealedNodeEndsTheWait) {
  server.rule("GET", kHealth, 1, 1, 500, JsonObject{{"errors", JsonArray{"boom"}}});
  EXPECT_THAT(waitLogged(5s), IsEmpty());
  EXPECT_EQ(server.requests("GET", kHealth), 1u);
  // The server is not initialised: nothing to wait for either.
  EXPECT_THAT(waitLogged(5s), IsEmpty());
  EXPECT_EQ(server.requests("GET", kHealth), 2u);
}

Json leaderAt(const char* address) {
  return JsonObject{{"ha_enabled", true}, {"is_self", false}, {"leader_address", address}};
}
Json sealedError() { return JsonObject{{"errors", JsonArray{"Vault is sealed"}}}; }

// Node 2 of a cluster that was restarted sealed as a whole, unsealed alone:
// it still names node 3, active before the restart and sealed now, and
// passes requests there. The wait goes on, the leader read afresh, until
// the node it names answers unsealed.
TEST_F(WaitForActiveNode, AnActiveNodeThatAnswersSealedIsWaitedForUntilOneAnswersUnsealed) {
  unsealedModel();
  sealkeep::testing::FakeWaitClock clock;
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 3, 200, leaderAt("https://node3:8200"));
  server.rule("GET", kLeader, 4, 0, 200, leaderAt("https://node1:8200"));
  server.rule("GET", kAttempt, 1, 3, 503, sealedError());
  EXPECT_THAT(waitLogged(30s), ElementsAre(kWaiting));
  EXPECT_EQ(server.requests("GET", kLeader), 4u);
  EXPECT_EQ(server.requests("GET", kAttempt), 4u);
  EXPECT_EQ(clock.elapsed(), 60ms);
}

TEST_F(WaitForActiveNode, TheLineThatGivesUpNamesTheActiveNodeAndItsAnswer) {
  unsealedModel();
  sealkeep::testing::FakeWaitClock clock;
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 0, 200, leaderAt("https://node3:8200"));
  server.rule("GET", kAttempt, 1, 0, 503, sealedError());
  const std::vector<std::string> log = waitLogged(30s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], kWaiting);
  EXPECT_THAT(log[1], StartsWith("Vault did not report an active node within 30 s after the unseal; carrying on; the "
                                 "active node it names, https://node3:8200, answers: Error making API request."));
  EXPECT_THAT(log[1], HasSubstr("Code: 503"));
  EXPECT_THAT(log[1], HasSubstr("Vault is sealed"));
  EXPECT_GE(clock.elapsed(), 30s);
  EXPECT_LT(clock.elapsed(), 30s + 20ms);
}

// A refusal comes from an unsealed node too: the active node is there.
TEST_F(WaitForActiveNode, ARefusalFromTheActiveNodeEndsTheWait) {
  unsealedModel();
  for (long status : {403L, 404L, 405L}) {
    SCOPED_TRACE(status);
    server.clearRules();
    server.forgetRequests();
    server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
    server.rule("GET", kLeader, 1, 0, 200, leaderAt("https://node1:8200"));
    server.rule("GET", kAttempt, 1, 0, status, JsonObject{{"errors", JsonArray{"refused"}}});
    EXPECT_THAT(waitLogged(5s), IsEmpty());
    EXPECT_EQ(server.requests("GET", kAttempt), 1u);
  }
}

}  // namespace
}  // namespace sealkeep::seal
