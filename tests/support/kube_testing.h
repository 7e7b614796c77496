#pragma once

// A pod of the test server's cluster (tests/vault_server/kube_api.mjs): its
// service-account files in a directory of the test's, its token registered,
// and the Api it reaches the API server with. For the test programs that
// link sk_kube.

#include <fstream>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "kube/api.h"
#include "tests/support/test_server.h"

namespace sealkeep::testing {

struct Pod {
  kube::InCluster where;
  std::string token;

  Result<kube::Api> api() const { return kube::inClusterApi(where); }
  kube::ApiMaker maker() const {
    return [where = where] { return kube::inClusterApi(where); };
  }
};

inline void writeText(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// A pod in namespace `ns` as service account `account`, its files in `dir`.
// `registered` false leaves its token unknown to the cluster.
inline Result<Pod> makePod(const TestServer& server, const std::string& dir, std::string_view ns = "team",
                           std::string_view account = "app", bool registered = true) {
  Pod pod;
  // One token per directory: pods of one account differ.
  pod.token = "eyJhbGciOiJSUzI1NiJ9.pod-" + std::string(ns) + "-" + std::string(account) + "-" + baseName(dir) +
              ".c2lnbmF0dXJl";
  pod.where = {.caCertPath = server.caCertFile,
               .tokenPath = joinPath(dir, "token"),
               .namespacePath = joinPath(dir, "namespace"),
               .server = server.address};
  writeText(pod.where.tokenPath, pod.token);
  writeText(pod.where.namespacePath, std::string(ns) + "\n");
  if (registered) SK_TRY(registerKubernetesToken(server, pod.token, ns, account));
  return pod;
}

// The Secret `name` of namespace `ns` as the test server holds it, or null.
inline Json storedSecret(const TestServer& server, std::string_view ns, std::string_view name) {
  Result<Json> all = kubeSecrets(server);
  if (!all || !all->asArray()) return nullptr;
  for (const Json& secret : *all->asArray()) {
    const Json* metadata = secret.find("metadata");
    const Json* n = metadata ? metadata->find("name") : nullptr;
    const Json* s = metadata ? metadata->find("namespace") : nullptr;
    if (n && s && n->asString() && s->asString() && *n->asString() == name && *s->asString() == ns) return secret;
  }
  return nullptr;
}

}  // namespace sealkeep::testing
