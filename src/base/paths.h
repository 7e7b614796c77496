#pragma once

#include <string>
#include <string_view>

namespace sealkeep {

// Lexical path cleaning: runs of "/" become one, "." and ".." segments are
// resolved, a trailing "/" is dropped; "" becomes ".".
std::string cleanPath(std::string_view path);

// `dir` and `relative` joined by exactly one separator, then cleaned. An
// empty `dir` leaves `relative` unchanged (cleaned).
std::string joinPath(std::string_view dir, std::string_view relative);

}  // namespace sealkeep
