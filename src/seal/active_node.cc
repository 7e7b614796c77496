#include "seal/active_node.h"

#include <string>
#include <thread>

#include "base/log.h"
#include "vault/sys.h"

namespace sealkeep::seal {

bool awaitingActiveNode(const vault::HealthStatus& health) {
  return health.Initialized && !health.Sealed && health.Standby && !health.HAConnectionHealthy.value_or(false);
}

void waitForActiveNode(vault::Client& client, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  bool waiting = false;
  for (;;) {
    Result<vault::HealthStatus> health = vault::sysHealth(client);
    if (!health || !awaitingActiveNode(*health)) return;
    if (Clock::now() >= deadline) {
      logLine("Vault did not report an active node within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s after the unseal; carrying on");
      return;
    }
    if (!waiting) {
      logLine("Waiting for the unsealed Vault node to become active");
      waiting = true;
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace sealkeep::seal
