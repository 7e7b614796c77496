#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hashi_setup/options.h"
#include "hashi_setup/secret_request.h"
#include "hashi_setup/settings.h"

namespace sealkeep {

inline constexpr std::string_view kDefaultBaseUrl = "https://localhost:8200";

// What the command line asks of this run, handed along the sequence.
struct RunRequest {
  std::string rkey;                // root token of -r, may be empty
  std::vector<std::string> ukeys;  // unseal keys of -u
  std::string base_url;
  SecretRequest secret;  // empty secpath: no secret operation
};

// Takes the values of the options and makes `settings` final: -f and -d
// replace their settings when non-empty. Logs how many arguments after the
// options are ignored, when any are. A bad -c request is the error
// (already logged by getSecretData).
Result<RunRequest> applyOptions(const Options& options, Settings& settings);

}  // namespace sealkeep
