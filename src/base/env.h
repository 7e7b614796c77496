#pragma once

#include <string>

namespace sealkeep {

// The value of an environment variable; unset and empty are alike, as
// deployments often render an unset value as "".
std::string environmentValue(const char* name);

}  // namespace sealkeep
