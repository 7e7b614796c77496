#include "hashi_setup/run_mode.h"

#include <sys/stat.h>

namespace sealkeep {

bool isInKube(const std::string& caCertPath) {
  struct stat status;
  return ::stat(caCertPath.c_str(), &status) == 0;
}

}  // namespace sealkeep
