#pragma once

#include <string>
#include <string_view>

#include "hashi_setup/error.h"

namespace sealkeep {

// The system's reason for `error`, in lower case like the rest of the
// tool's messages ("no such file or directory").
std::string systemReason(int error);

// "<what> <path>: <reason>". The cause is the reason alone, for messages
// that must not show the path.
Error systemError(std::string_view what, std::string_view path, int error);

// The whole file, read as it is (a directory is a read error).
Result<std::string> readWholeFile(std::string_view path);

}  // namespace sealkeep
