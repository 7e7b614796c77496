#include "seal/generate_root_refusal.h"

#include <string>

namespace sealkeep::seal {

bool generateRootRefused(const Error& error) {
  for (const Error* e = &error; e; e = e->cause.get()) {
    // The layout of a server's failure answer (vault/vault_error.h).
    if (e->message.find("/v1/sys/generate-root/") != std::string::npos &&
        e->message.find("\nCode: 405.") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Error generateRootRefusedError() {
  return endRun(
      "Vault refuses root token regeneration (its sys/generate-root endpoints answer 405): on OpenBao set "
      "disable_unauthed_generate_root_endpoints = false in the server's listener, or give a root token with -r; "
      "the unseal keys stay in the key store");
}

}  // namespace sealkeep::seal
