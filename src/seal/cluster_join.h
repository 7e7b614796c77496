#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::seal {

// A node of integrated storage (raft) configured to join a cluster reports
// itself not initialised and sealed, exactly like a fresh standalone server,
// until the cluster's unsealed leader lets it in; then it reports itself
// initialised and sealed, within about two seconds here. Initialised before
// that, it becomes a second cluster with keys of its own.
inline constexpr std::chrono::milliseconds kJoinWait = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kJoinPoll = std::chrono::milliseconds(250);

// Decides for a server that reported itself not initialised whether it may
// be initialised. Nothing (initialise it) when the key store at `storePath`
// holds no keys or the server does not use integrated storage. Otherwise its health is
// asked again every `poll` for up to `wait`: the health that shows it
// initialised is returned (it joined; go on as for that health), and a
// server still not initialised after the wait ends the run untouched.
Result<std::optional<vault::HealthStatus>> awaitClusterJoin(vault::Client& client, std::string_view storePath,
                                                            std::chrono::milliseconds wait = kJoinWait,
                                                            std::chrono::milliseconds poll = kJoinPoll);

// A joining node given the threshold of keys answers still sealed with no
// progress: it unseals only once the cluster has let it in, seconds later
// (any other node answers unsealed, or refuses the keys).
bool unsealsOnJoin(const vault::SealStatus& answer);

// Polls "sys/seal-status" every `poll` for up to `wait` until the node
// reports itself unsealed; whether it did. A poll that gets no answer at
// all (ErrorKind::transport) ends the wait with that error. Logs nothing.
Result<bool> awaitUnsealed(vault::Client& client, std::chrono::milliseconds wait,
                           std::chrono::milliseconds poll = kJoinPoll);

// awaitUnsealed for a node joining its cluster, with a line when it waits
// and one when it gives up.
Result<bool> awaitUnsealOnJoin(vault::Client& client, std::chrono::milliseconds wait = kJoinWait,
                               std::chrono::milliseconds poll = kJoinPoll);

}  // namespace sealkeep::seal
