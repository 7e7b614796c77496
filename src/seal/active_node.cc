#include "seal/active_node.h"

#include <string>

#include "base/log.h"
#include "base/wait_clock.h"
#include "vault/sys.h"

namespace sealkeep::seal {

bool awaitingActiveNode(const vault::HealthStatus& health) {
  return health.Initialized && !health.Sealed && health.Standby && !health.HAConnectionHealthy.value_or(false);
}

bool otherNodeActive(vault::Client& client) {
  vault::Answer leader = vault::read(client, "/sys/leader");
  if (!leader || !*leader || !(*leader)->Data) return false;
  const JsonObject& data = *(*leader)->Data;
  auto member = [&](const char* name) -> const Json* {
    auto found = data.find(name);
    return found == data.end() ? nullptr : &found->second;
  };
  // This node itself, while its health still says standby, is in the
  // middle of taking over (generate-root answers it with a redirect): a few
  // milliseconds more.
  const Json* self = member("is_self");
  if (!self || !self->asBool() || *self->asBool()) return false;
  const Json* address = member("leader_address");
  return address && address->asString() && !address->asString()->empty();
}

void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  const WaitClock& clock = waitClock();
  const auto deadline = clock.now() + limit;
  bool waiting = false;
  for (;;) {
    Result<vault::HealthStatus> health = vault::sysHealth(client);
    if (!health || !awaitingActiveNode(*health)) return;
    // A standby that knows its active node forwards to it (OpenBao 2.7
    // reports no "ha_connection_healthy" in its health).
    if (otherNodeActive(client)) return;
    if (clock.now() >= deadline) {
      logLine("Vault did not report an active node within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s after the unseal; carrying on");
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
