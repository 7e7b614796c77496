#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::seal {

// How long a run waits, after it unsealed a node, for the node to become
// active (or a standby whose active node answers).
inline constexpr std::chrono::milliseconds kActiveNodeWait = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kActiveNodePoll = std::chrono::milliseconds(200);

// Makes the client for another node of the server's cluster, at `address`
// (the active node "sys/leader" names), from the run's client `run`:
// vault::otherNodeClient in a run; tests answer the node in-process.
using NodeClientMaker = std::function<Result<vault::Client>(const vault::Client& run, std::string_view address)>;

// Whether a node answering `health` may be unsealed but unable yet to serve
// requests that need the active node: a standby (every node with integrated
// storage is one until it has won its election). What its health says of
// its connection to an active node does not count: HashiCorp Vault reports
// "ha_connection_healthy" true for up to 10 s after the last heartbeat,
// while the node it names may be sealed by then.
bool awaitingActiveNode(const vault::HealthStatus& health);

// A node with integrated storage is not active the moment it is unsealed:
// until it has won its leader election, or while the active node it names
// is not there, it answers 500 "local node not active but active cluster
// node not found" to anything that needs the active node (generate-root,
// every write, a login). Decides from "sys/health" and "sys/leader" alone,
// which every server serves without a token whatever its listener allows:
// polls this node's health until it reports itself active; a standby
// (awaitingActiveNode) is done once the node its "sys/leader" names as
// active answers its own "sys/health" as an active, unsealed node, asked at
// the leader's address through `makeNodeClient` (vault::otherNodeClient
// when none). A standby that names no active node, only itself (taking
// over), or one that does not answer as active (sealed after a restart of
// the whole cluster, a standby, unreachable) keeps the wait going, the
// leader read afresh each time. Bounded by `limit`, with one line when it
// has to wait and one if it gives up, which says what the node named
// answered. An active node is one health request and nothing more; any
// other state (sealed, not initialised, a health request that fails) ends
// the wait at once: the next request reports its own error. Never an error
// itself: the run carries on.
void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit = kActiveNodeWait,
                       std::chrono::milliseconds interval = kActiveNodePoll,
                       const NodeClientMaker& makeNodeClient = nullptr);

}  // namespace sealkeep::seal
