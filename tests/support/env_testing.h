#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace sealkeep::testing {

// Sets an environment variable for the life of the value, then restores it.
struct ScopedEnv {
  ScopedEnv(const char* variable, std::string_view value) : name(variable) {
    if (const char* old = std::getenv(variable)) {
      hadValue = true;
      oldValue = old;
    }
    setenv(variable, std::string(value).c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadValue) {
      setenv(name.c_str(), oldValue.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  std::string name;
  bool hadValue = false;
  std::string oldValue;
};

}  // namespace sealkeep::testing
