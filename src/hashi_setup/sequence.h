#pragma once

#include <string_view>

#include "vault/records.h"

namespace sealkeep {

// The four ways a run goes on once the server's state is known.
enum class SealBranch {
  initialise,    // never initialised
  unseal,        // initialised and sealed
  useRootToken,  // unsealed, and -r gave a root token
  login,         // unsealed, no root token: try the application's login
};

SealBranch chooseSealBranch(const vault::HealthStatus& health, std::string_view rkey);

// The whole run for this command line; returns the exit status. This is
// the one place that decides how a run ends: subsystems return errors, and
// those marked to end the run carry the fatal line written here.
int runSealkeep(int argc, const char* const* argv);

}  // namespace sealkeep
