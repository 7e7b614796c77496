#include "hashi_setup/run_request.h"

#include "hashi_setup/settings.h"

namespace sealkeep {

Result<RunRequest> applyOptions(const Options& options) {
  RunRequest request;
  request.rkey = options.r;
  request.ukeys = cutUnsealKeys(options.u);
  request.base_url = options.b.empty() ? std::string(kDefaultBaseUrl) : options.b;

  if (!options.f.empty()) settings.ca_cert_path = options.f;
  if (!options.d.empty()) settings.vault_dir = options.d;

  if (!options.c.empty()) {
    Result<SecretRequest> secret = getSecretData(options.c);
    if (!secret) return std::unexpected(secret.error());
    request.secret = std::move(*secret);
  }
  return request;
}

}  // namespace sealkeep
