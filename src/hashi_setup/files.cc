/*
 * Turns errno values into lower-case messages and reads whole files with POSIX calls. Failures
 * come back as Errors whose cause holds the bare reason without the path.
 */
#include "hashi_setup/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sealkeep {

std::string systemReason(int error) {
  std::string reason = std::strerror(error);
  // Only the first letter is lowered.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error systemError(std::string_view what, std::string_view path, int error) {
  return wrapError(std::string(what) + " " + std::string(path) + ": ", makeError(systemReason(error)));
}

Result<std::string> readWholeFile(std::string_view path) {
  const std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", name, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      int error = errno;
      ::close(fd);
      return std::unexpected(systemError("read", name, error));
    }
    // A zero-byte read marks the end of the file.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace sealkeep
