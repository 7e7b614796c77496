#pragma once

#include <string>

#include "kube/api.h"

namespace sealkeep::seal {

// Where a run keeps its key store unless told otherwise: the storage
// directory (-d), and the store's place below it. The operators' program
// finds the store by the same defaults.
inline constexpr char kDefaultVaultDir[] = "/home/ubuntu/hashi_vault/";
inline constexpr char kDefaultKeyStore[] = "vdata/quorvelstore/cks";
// Below the storage directory: the init's key shares, each encrypted to one
// operator's OpenPGP key (escrow.h).
inline constexpr char kEscrowDir[] = "escrow";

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
  // Where an init escrows its key shares when SEALKEEP_ESCROW_KEYS names the
  // operators' keys; "" for nowhere.
  std::string escrowDir = {};
};

}  // namespace sealkeep::seal
