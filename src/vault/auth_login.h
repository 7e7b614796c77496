#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::vault {

// A prepared Kubernetes login: the role and the pod's service-account token.
struct KubernetesLogin {
  std::string role;
  std::string jwt;
};

// Logs in at "auth/kubernetes/login"; a success carries the new token in
// its auth block.
Answer kubernetesLogin(Client& client, const KubernetesLogin& login);

// The short-lived client of the certificate login: 60 s per operation, up to
// two retries, the server verified against `caFile` alone, and the given
// client certificate presented.
Result<Client> makeCertLoginClient(std::string_view address, std::string_view caFile, std::string_view certFile,
                                   std::string_view keyFile);

// Logs in at "auth/cert/login" with body {}; sets no token anywhere.
Answer certLogin(Client& certClient);

}  // namespace sealkeep::vault
