#pragma once

#include <string>

#include "kube/api.h"

namespace sealkeep::auth {

// What the auth steps take from the run's settings, every path resolved by
// the caller.
struct AuthConfig {
  std::string kubeCaCertPath;  // the pod's CA certificate, for the Kubernetes method's configuration
  std::string caCertPath;      // the local CA that issues the client certificate
  std::string caKeyPath;
  std::string clientCertPath;  // the application's client certificate and key
  std::string clientKeyPath;
  // How the run reaches the Kubernetes API server, to ask why a Kubernetes
  // login was refused.
  kube::ApiMaker kubeApi = {};
};

}  // namespace sealkeep::auth
