#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::seal {

// How long a run waits, after it unsealed a node, for the node to become
// active (or a standby that reaches its active node).
inline constexpr std::chrono::milliseconds kActiveNodeWait = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kActiveNodePoll = std::chrono::milliseconds(200);

// Whether a node answering `health` may be unsealed but unable yet to serve
// requests that need the active node: a standby (every node with integrated
// storage is one until it has won its election) that does not report a
// healthy connection to an active node that would take its requests.
bool awaitingActiveNode(const vault::HealthStatus& health);

// The address "sys/leader" gives for the active node when that is another
// node, which this standby forwards to. Nothing when it cannot be told (an
// error included), when no active node is known yet, and when the active
// node is this one (a node taking over says so before its health does).
std::optional<std::string> otherActiveNode(vault::Client& client);

// Whether the active node this node passes requests to answers as an
// unsealed one: a read-only request that needs the active node (the
// generate-root status, which needs no token) gets an answer, or a
// refusal (403, 404, 405). Its error otherwise, such as 503 "Vault is
// sealed" from a node that a standby still names after a restart of the
// whole cluster, with the URL of the node that answered.
Result<void> activeNodeAnswers(vault::Client& client);

// A node with integrated storage is not active the moment it is unsealed:
// until it has won its leader election it answers 500 "local node not
// active but active cluster node not found" to anything that needs the
// active node (generate-root, every write). Polls "sys/health" (and, for a
// standby, "sys/leader") until the node no longer awaits one, for at most
// `limit`, logging one line when it has to wait and one if it gives up.
// A standby that names another node as active waits too until that node
// answers unsealed (activeNodeAnswers), the leader read again each time,
// since after a whole cluster restarted sealed it may still name one that
// is sealed; the line that gives up names that node and its answer.
// Any other state (active, sealed, a health request that fails) ends the
// wait at once: the next request reports its own error. Never an error
// itself: the run carries on.
void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit = kActiveNodeWait,
                       std::chrono::milliseconds interval = kActiveNodePoll);

}  // namespace sealkeep::seal
