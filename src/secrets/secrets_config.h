#pragma once

#include <string>

namespace sealkeep::secrets {

// What the secret steps take from the run's settings.
struct SecretsConfig {
  std::string basePath;  // the application's secrets: every path given is below this one
};

}  // namespace sealkeep::secrets
