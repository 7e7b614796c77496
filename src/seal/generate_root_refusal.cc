/*
 * Decides whether a failed root token regeneration was the server refusing tokenless generate-root
 * requests, and builds the fatal line for that case.
 */
#include "seal/generate_root_refusal.h"

namespace sealkeep::seal {

bool generateRootRefused(const Error& error) {
  // Walks the error and each cause it wraps, so a wrapped refusal still counts; only the kind
  // decides, never the message text.
  for (const Error* e = &error; e; e = e->cause.get()) {
    if (e->kind == ErrorKind::unsupported || e->kind == ErrorKind::denied) return true;
  }
  return false;
}

Error generateRootRefusedError() {
  return endRun(
      "Vault refuses root token regeneration without a token (its sys/generate-root endpoints answer 405 or 403): "
      "on OpenBao set disable_unauthed_generate_root_endpoints = false in the server's listener, on HashiCorp "
      "Vault 2.0 or later set enable_unauthenticated_access = [\"generate-root\"] in the server's configuration, "
      "or give a root token with -r; the unseal keys stay in the key store");
}

}  // namespace sealkeep::seal
