#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace sealkeep {

// `result`, with `prefix` put before its error's message when it failed
// (the error kept as the cause, its kind unchanged).
template <typename T>
Result<T> withPrefix(std::string_view prefix, Result<T> result) {
  if (!result) return std::unexpected(wrapError(std::string(prefix), std::move(result).error()));
  return result;
}

}  // namespace sealkeep
