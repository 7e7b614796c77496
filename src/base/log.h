#pragma once

#include <string_view>

namespace sealkeep {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) and a line break to
// standard error, in one write so lines never interleave.
void logLine(std::string_view message);

// Logs the line, then ends the process at once with status 1. Nothing is
// cleaned up: files already written stay as they are.
[[noreturn]] void fatal(std::string_view message);

}  // namespace sealkeep
