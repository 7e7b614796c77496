#include "seal/active_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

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
constexpr char kWaiting[] = "Waiting for the unsealed Vault node to become active";
constexpr char kNode1[] = "https://node1:8200";
constexpr char kNode3[] = "https://node3:8200";

vault::HealthStatus health(bool initialized, bool sealed, bool standby, std::optional<bool> haHealthy = {}) {
  vault::HealthStatus h;
  h.Initialized = initialized;
  h.Sealed = sealed;
  h.Standby = standby;
  h.HAConnectionHealthy = haHealthy;
  return h;
}

// Every unsealed standby waits, whatever its health says of its
// connection to the active node.
TEST(AwaitingActiveNode, OnlyAnUnsealedStandbyWaits) {
  EXPECT_TRUE(awaitingActiveNode(health(true, false, true)));
  EXPECT_TRUE(awaitingActiveNode(health(true, false, true, false)));
  EXPECT_TRUE(awaitingActiveNode(health(true, false, true, true)));
  EXPECT_FALSE(awaitingActiveNode(health(true, false, false)));  // active
  EXPECT_FALSE(awaitingActiveNode(health(true, true, true)));    // sealed: nothing to wait for
  EXPECT_FALSE(awaitingActiveNode(health(false, true, true)));
}

// An unsealed node as a raft node answers before it has won its election.
Json standbyAnswer(bool haHealthy = false) {
  return JsonObject{{"initialized", true}, {"sealed", false}, {"standby", true}, {"ha_connection_healthy", haHealthy}};
}
Json activeAnswer() { return JsonObject{{"initialized", true}, {"sealed", false}, {"standby", false}}; }
Json leaderAt(const char* address) {
  return JsonObject{{"ha_enabled", true}, {"is_self", false}, {"leader_address", address}};
}

// The standby under test, and the other nodes of its cluster, each a model
// of its own reached at its address.
class WaitForActiveNode : public ::testing::Test {
 protected:
  std::vector<std::string> waitLogged(std::chrono::milliseconds limit) {
    ScopedLogCapture logCapture;
    waitForActiveNode(client, limit, 20ms, [this](const vault::Client&, std::string_view address) {
      auto found = nodes.find(std::string(address));
      if (found == nodes.end()) {
        return Result<vault::Client>(
            fail("Get \"" + std::string(address) + "/v1/sys/health\": Could not resolve host", ErrorKind::transport));
      }
      return Result<vault::Client>(found->second->client());
    });
    return logMessages(logCapture.take());
  }
  // A node of the cluster at `address`: initialised, and unsealed (the
  // active node) unless `sealed`.
  testing::FakeSealServer& node(const char* address, bool sealed) {
    auto& made = nodes[address];
    made = std::make_unique<testing::FakeSealServer>();
    vault::Client nodeClient = made->client();
    Result<vault::InitResult> init = testing::initialiseDirectly(nodeClient);
    EXPECT_TRUE(init) << init.error().message;
    if (init && !sealed) {
      EXPECT_TRUE(testing::unsealDirectly(nodeClient, init->keys_base64));
    }
    made->forgetRequests();
    return *made;
  }
  testing::FakeSealServer server;
  vault::Client client = server.client();
  std::map<std::string, std::unique_ptr<testing::FakeSealServer>> nodes;
};

TEST_F(WaitForActiveNode, AnActiveNodeIsOneHealthRequestAndNoLine) {
  server.rule("GET", kHealth, 1, 0, 200, activeAnswer());
  EXPECT_THAT(waitLogged(5s), IsEmpty());
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(WaitForActiveNode, AStandbyIsPolledUntilActiveWithOneLine) {
  server.rule("GET", kHealth, 1, 2, 429, standbyAnswer());
  server.rule("GET", kHealth, 3, 0, 200, activeAnswer());
  EXPECT_THAT(waitLogged(5s), ElementsAre(kWaiting));
  EXPECT_EQ(server.requests("GET", kHealth), 3u);
}

// A standby whose active node answers as one forwards to it: no wait. The
// node's own health is asked at its address; nothing else is asked of
// either node (a listener may refuse every other request without a token).
TEST_F(WaitForActiveNode, AStandbyWhoseActiveNodeAnswersIsNotWaitedFor) {
  testing::FakeSealServer& active = node(kNode1, false);
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 0, 200, leaderAt(kNode1));
  EXPECT_THAT(waitLogged(5s), IsEmpty());
  EXPECT_EQ(server.requests("GET", kHealth), 1u);
  EXPECT_EQ(server.requests("GET", kLeader), 1u);
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(active.requests("GET", kHealth), 1u);
  EXPECT_EQ(active.requests(), 1u);
}

// Seen on OpenBao right after an unseal: no leader known, then the node
// itself while its health still says standby; both are waited through.
TEST_F(WaitForActiveNode, NoLeaderYetOrThisNodeTakingOverKeepsTheWaitGoing) {
  node(kNode1, false);
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 1, 200, JsonObject{{"ha_enabled", true}, {"is_self", false}});
  server.rule("GET", kLeader, 2, 1, 200,
              JsonObject{{"ha_enabled", true}, {"is_self", true}, {"leader_address", "https://127.0.0.1:8200"}});
  server.rule("GET", kLeader, 3, 0, 200, leaderAt(kNode1));
  EXPECT_THAT(waitLogged(5s), ElementsAre(kWaiting));
  EXPECT_EQ(server.requests("GET", kLeader), 3u);
}

TEST_F(WaitForActiveNode, TheWaitIsBoundedAndTheRunCarriesOn) {
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 0, 200, JsonObject{{"ha_enabled", true}, {"is_self", false}, {"leader_address", ""}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(waitLogged(300ms),
              ElementsAre(kWaiting,
                          "Vault did not report an active node within 0 s after the unseal; carrying on; it names no "
                          "active node"));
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
  EXPECT_EQ(server.requests("GET", kLeader), 0u);
}

// Node 2 of a cluster that was restarted sealed as a whole, unsealed alone:
// it still names node 3, active before the restart and sealed now, and
// HashiCorp Vault's health may call its connection healthy all the same.
// The wait goes on, the leader read afresh, until the node it names answers
// its health as the active node.
TEST_F(WaitForActiveNode, AnActiveNodeThatAnswersSealedIsWaitedForUntilOneAnswersActive) {
  sealkeep::testing::FakeWaitClock clock;
  testing::FakeSealServer& sealed = node(kNode3, true);
  testing::FakeSealServer& active = node(kNode1, false);
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer(true));
  server.rule("GET", kLeader, 1, 3, 200, leaderAt(kNode3));
  server.rule("GET", kLeader, 4, 0, 200, leaderAt(kNode1));
  EXPECT_THAT(waitLogged(30s), ElementsAre(kWaiting));
  EXPECT_EQ(server.requests("GET", kLeader), 4u);
  EXPECT_EQ(sealed.requests("GET", kHealth), 3u);
  EXPECT_EQ(active.requests("GET", kHealth), 1u);
  EXPECT_EQ(clock.elapsed(), 60ms);
}

// The line that gives up says what the node named answered: a health that
// is not the active node's, or no answer at all.
TEST_F(WaitForActiveNode, TheLineThatGivesUpNamesTheActiveNodeAndItsAnswer) {
  node(kNode3, true);
  testing::FakeSealServer& standby = node(kNode1, false);
  standby.rule("GET", kHealth, 1, 0, 429, standbyAnswer(true));
  const std::string gaveUp = "Vault did not report an active node within 30 s after the unseal; carrying on; ";
  const struct {
    const char* leader;
    std::string line;
  } cases[] = {
      {kNode3, gaveUp + "the active node it names, https://node3:8200, answers: it is sealed"},
      {kNode1, gaveUp + "the active node it names, https://node1:8200, answers: it is a standby"},
      {"https://node9:8200", gaveUp + "the active node it names, https://node9:8200, answers: Get "
                                      "\"https://node9:8200/v1/sys/health\": Could not resolve host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leader);
    sealkeep::testing::FakeWaitClock clock;
    server.clearRules();
    server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
    server.rule("GET", kLeader, 1, 0, 200, leaderAt(c.leader));
    EXPECT_THAT(waitLogged(30s), ElementsAre(kWaiting, c.line));
    EXPECT_GE(clock.elapsed(), 30s);
    EXPECT_LT(clock.elapsed(), 30s + 20ms);
  }
}

// A leader that cannot be read keeps the wait going, and is what the line
// that gives up names; a node without HA has nothing to wait for.
TEST_F(WaitForActiveNode, AnUnreadableLeaderWaitsAndANodeWithoutHADoesNot) {
  sealkeep::testing::FakeWaitClock clock;
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 0, 503, JsonObject{{"errors", JsonArray{"Vault is sealed"}}});
  const std::vector<std::string> log = waitLogged(1s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[1], StartsWith("Vault did not report an active node within 1 s after the unseal; carrying on; "
                                 "sys/leader answers: Error making API request."));
  EXPECT_THAT(log[1], HasSubstr("Vault is sealed"));

  server.clearRules();
  server.forgetRequests();
  server.rule("GET", kHealth, 1, 0, 429, standbyAnswer());
  server.rule("GET", kLeader, 1, 0, 200, JsonObject{{"ha_enabled", false}, {"is_self", false}});
  EXPECT_THAT(waitLogged(1s), IsEmpty());
  EXPECT_EQ(server.requests(), 2u);
}

}  // namespace
}  // namespace sealkeep::seal
