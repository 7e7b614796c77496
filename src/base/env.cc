/*
 * Reads one environment variable, treating unset as an empty string.
 */
#include "base/env.h"

#include <cstdlib>

namespace sealkeep {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace sealkeep
