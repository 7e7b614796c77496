#pragma once

#include <string>

#include "kube/api.h"

namespace sealkeep::seal {

// What the seal steps take from the run's settings, resolved by the caller.
struct SealConfig {
  // The unseal key store file; with keySecret, where the keys of an init go
  // when the Secret cannot take them.
  std::string keyStorePath;
  int secretShares = 5;     // key shares an initialisation asks for
  int secretThreshold = 3;  // of which this many unseal
  // The Secret of the pod's namespace that holds the key store instead of
  // the file; "" for the file.
  std::string keySecret = {};
  // How the run reaches the Kubernetes API server, for keySecret.
  kube::ApiMaker kubeApi = {};
};

}  // namespace sealkeep::seal
