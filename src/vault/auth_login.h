#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/client.h"
#include "vault/http/tls_files.h"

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
// two retries, the server verified against `caFile` alone, and the client
// certificate of `certFile` and `keyFile` presented: `pair` when given (the
// two files as the caller read and checked them), else read here. Made
// from the environment of `runClient` (its address, and the VAULT_*
// variables it was made from, which are not read again).
Result<Client> makeCertLoginClient(const Client& runClient, std::string_view caFile, std::string_view certFile,
                                   std::string_view keyFile, http::SharedPair pair = nullptr);

// The same for a client at `address`, reading the environment.
Result<Client> makeCertLoginClient(std::string_view address, std::string_view caFile, std::string_view certFile,
                                   std::string_view keyFile);

// Logs in at "auth/cert/login" with body {}; sets no token anywhere.
Answer certLogin(Client& certClient);

}  // namespace sealkeep::vault
