#pragma once

#include <string_view>

namespace sealkeep {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) and a line break to
// standard error, in one write so lines never interleave.
void logLine(std::string_view message);

}  // namespace sealkeep
