#include "hashi_setup/run_mode.h"

#include <sys/stat.h>

#include "hashi_setup/settings.h"

namespace sealkeep {

bool isInKube() {
  struct stat status;
  return ::stat(settings.ca_cert_path.c_str(), &status) == 0;
}

}  // namespace sealkeep
