#include "seal/active_node.h"

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/wait_clock.h"
#include "vault/sys.h"

namespace sealkeep::seal {
namespace {

// What "sys/leader" says of the active node, as this node sees it.
struct Leader {
  bool haEnabled = false;
  bool isSelf = false;
  std::string address = {};  // "leader_address": empty while none is known
};

Result<Leader> readLeader(vault::Client& client) {
  vault::Answer answer = vault::read(client, vault::Token{}, "/sys/leader", vault::Namespace::root);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer || !(*answer)->Data) return fail("sys/leader answered nothing");
  const JsonObject& data = *(*answer)->Data;
  auto flag = [&](const char* name) {
    auto found = data.find(name);
    const bool* value = found == data.end() ? nullptr : found->second.asBool();
    return value && *value;
  };
  Leader leader{.haEnabled = flag("ha_enabled"), .isSelf = flag("is_self")};
  if (auto found = data.find("leader_address"); found != data.end() && found->second.asString()) {
    leader.address = *found->second.asString();
  }
  return leader;
}

// What a node's health says against its being the active node; "" when it is.
std::string notActive(const vault::HealthStatus& health) {
  if (!health.Initialized) return "it is not initialized";
  if (health.Sealed) return "it is sealed";
  if (health.Standby) return "it is a standby";
  return "";
}

// The active node a standby names, asked at its own address: kept while
// the standby names the same one, so that each poll is one request on a
// connection already made.
struct NamedNode {
  std::string address;
  std::optional<vault::Client> client;
};

// Whether the node at `address` answers its health as the active node;
// what it answers otherwise.
Result<void> answersAsActive(vault::Client& client, const std::string& address, NamedNode& named,
                             const NodeClientMaker& makeNodeClient) {
  if (!named.client || named.address != address) {
    named = NamedNode{address, std::nullopt};
    Result<vault::Client> made =
        makeNodeClient ? makeNodeClient(client, address) : vault::otherNodeClient(client, address);
    if (!made) return std::unexpected(made.error());
    named.client.emplace(std::move(*made));
  }
  Result<vault::HealthStatus> health = vault::sysHealth(*named.client);
  if (!health) return std::unexpected(health.error());
  if (std::string why = notActive(*health); !why.empty()) return fail(why);
  return {};
}

}  // namespace

bool awaitingActiveNode(const vault::HealthStatus& health) {
  return health.Initialized && !health.Sealed && health.Standby;
}

void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit, std::chrono::milliseconds interval,
                       const NodeClientMaker& makeNodeClient) {
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + limit;
  bool waiting = false;
  NamedNode named;
  // What keeps the wait going, for the line that gives up.
  std::string why;
  for (;;) {
    Result<vault::HealthStatus> health = vault::sysHealth(client);
    if (!health || !awaitingActiveNode(*health)) return;
    // A standby passes what needs the active node to the node its leader
    // names. After a whole cluster restarted sealed, that may still be one
    // that was active before and is sealed now, and its own health says so:
    // it is asked every time, the leader read afresh, until an active one
    // answers.
    Result<Leader> leader = readLeader(client);
    if (!leader) {
      why = "; sys/leader answers: " + leader.error().message;
    } else if (!leader->haEnabled) {
      // No cluster: a standby of nothing, which nothing would change.
      return;
    } else if (leader->isSelf) {
      // This node itself, while its health still says standby: it is in the
      // middle of taking over, a few milliseconds more.
      why = "; it is taking over as the active node";
    } else if (leader->address.empty()) {
      why = "; it names no active node";
    } else {
      Result<void> active = answersAsActive(client, leader->address, named, makeNodeClient);
      if (active) return;
      why = "; the active node it names, " + cutLogText(leader->address) + ", answers: " + active.error().message;
    }
    if (clock.now() >= deadline) {
      logLine("Vault did not report an active node within " + secondsText(limit) + " after the unseal; carrying on" +
              why);
      return;
    }
    if (!waiting) {
      logLine("Waiting for the unsealed Vault node to become active");
      waiting = true;
    }
    clock.sleep(interval);
  }
}

}  // namespace sealkeep::seal
