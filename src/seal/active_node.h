#pragma once

#include <chrono>

#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::seal {

// How long a run waits, after it unsealed a node, for the node to become
// active (or a standby that reaches its active node).
inline constexpr std::chrono::milliseconds kActiveNodeWait = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kActiveNodePoll = std::chrono::milliseconds(200);

// Whether a node answering `health` is unsealed but cannot yet serve
// requests that need the active node: a standby (every node with integrated
// storage is one until it has won its election) without a healthy
// connection to an active node that would take its requests.
bool awaitingActiveNode(const vault::HealthStatus& health);

// A node with integrated storage is not active the moment it is unsealed:
// until it has won its leader election it answers 500 "local node not
// active but active cluster node not found" to anything that needs the
// active node (generate-root, every write). Polls "sys/health" until the
// node no longer awaits one, for at most `limit`, logging one line when it
// has to wait and one if it gives up. Any other state (active, sealed, a
// health request that fails) ends the wait at once: the next request
// reports its own error. Never an error itself: the run carries on.
void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit = kActiveNodeWait,
                       std::chrono::milliseconds interval = kActiveNodePoll);

}  // namespace sealkeep::seal
