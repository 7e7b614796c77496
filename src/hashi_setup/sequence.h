#pragma once

#include "vault/records.h"

namespace sealkeep {

// The three ways a run begins once the server's state is known. Every
// branch then goes to the application's login, and obtains a root token
// only when something on the server must change.
enum class SealBranch {
  initialise,  // never initialised: the init's root token sets it up
  unseal,      // initialised and sealed: unsealed, then as `login`
  login,       // unsealed: the application's login first
};

SealBranch chooseSealBranch(const vault::HealthStatus& health);

// The whole run for this command line; returns the exit status. This is
// the one place that decides how a run ends: subsystems return errors, and
// those marked to end the run carry the fatal line written here.
int runSealkeep(int argc, const char* const* argv);

}  // namespace sealkeep
