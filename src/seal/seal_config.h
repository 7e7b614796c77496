#pragma once

#include <string>

namespace sealkeep::seal {

// What the seal steps take from the run's settings, resolved by the caller.
struct SealConfig {
  std::string keyStorePath;  // the unseal key store file
  int secretShares = 5;      // key shares an initialisation asks for
  int secretThreshold = 3;   // of which this many unseal
};

}  // namespace sealkeep::seal
