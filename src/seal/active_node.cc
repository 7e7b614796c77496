#include "seal/active_node.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "base/wait_clock.h"
#include "vault/sys.h"

namespace sealkeep::seal {

bool awaitingActiveNode(const vault::HealthStatus& health) {
  return health.Initialized && !health.Sealed && health.Standby && !health.HAConnectionHealthy.value_or(false);
}

std::optional<std::string> otherActiveNode(vault::Client& client) {
  vault::Answer leader = vault::read(client, vault::Token{}, "/sys/leader", vault::Namespace::root);
  if (!leader || !*leader || !(*leader)->Data) return std::nullopt;
  const JsonObject& data = *(*leader)->Data;
  auto member = [&](const char* name) -> const Json* {
    auto found = data.find(name);
    return found == data.end() ? nullptr : &found->second;
  };
  // This node itself, while its health still says standby, is in the
  // middle of taking over (generate-root answers it with a redirect): a few
  // milliseconds more.
  const Json* self = member("is_self");
  if (!self || !self->asBool() || *self->asBool()) return std::nullopt;
  const Json* address = member("leader_address");
  if (!address || !address->asString() || address->asString()->empty()) return std::nullopt;
  return *address->asString();
}

Result<void> activeNodeAnswers(vault::Client& client) {
  // Read-only, and needs no token; a standby passes it to its active node.
  vault::Answer status = vault::read(client, vault::Token{}, "/sys/generate-root/attempt", vault::Namespace::root);
  if (status) return {};
  switch (status.error().kind) {
    // A refusal is an answer from an unsealed node all the same.
    case ErrorKind::denied:
    case ErrorKind::notFound:
    case ErrorKind::unsupported:
      return {};
    default:
      return std::unexpected(status.error());
  }
}

void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + limit;
  bool waiting = false;
  // What the active node named last answered, for the line that gives up.
  std::string named;
  for (;;) {
    Result<vault::HealthStatus> health = vault::sysHealth(client);
    if (!health || !awaitingActiveNode(*health)) return;
    // A standby that knows its active node forwards to it (OpenBao 2.7
    // reports no "ha_connection_healthy" in its health). After a whole
    // cluster restarted sealed, though, the node it names may be one that
    // was active before and is still sealed: it is asked every time, and
    // the leader read afresh, until an unsealed one answers.
    if (std::optional<std::string> leader = otherActiveNode(client)) {
      Result<void> answered = activeNodeAnswers(client);
      if (answered) return;
      named = "; the active node it names, " + *leader + ", answers: " + answered.error().message;
    }
    if (clock.now() >= deadline) {
      logLine("Vault did not report an active node within " + secondsText(limit) + " after the unseal; carrying on" +
              named);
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
