#include "hashi_setup/run_request.h"

#include "base/log.h"

namespace sealkeep {

Result<RunRequest> applyOptions(const Options& options, Settings& settings) {
  // A stray space in a -u value splits it, and everything from the second
  // key on is silently dropped, -b and -c included: say so. Only the count,
  // since any of those arguments may be an unseal key.
  if (options.ignored > 0) {
    logLine("Ignoring " + std::to_string(options.ignored) + (options.ignored == 1 ? " argument" : " arguments") +
            " after the options (the first argument that is not an option, or \"--\", ends them)");
  }

  RunRequest request;
  request.rkey = options.r;
  request.ukeys = cutUnsealKeys(options.u);
  request.base_url = options.b.empty() ? std::string(kDefaultBaseUrl) : options.b;

  if (!options.f.empty()) settings.ca_cert_path = options.f;
  if (!options.d.empty()) settings.vault_dir = options.d;
  if (!options.s.empty()) settings.key_secret = options.s;

  if (!options.c.empty()) {
    Result<SecretRequest> secret = getSecretData(options.c, settings.base_path);
    if (!secret) return std::unexpected(secret.error());
    request.secret = std::move(*secret);
  }
  return request;
}

}  // namespace sealkeep
