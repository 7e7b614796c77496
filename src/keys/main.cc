#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "keys/command_line.h"
#include "keys/keys_tool.h"

namespace {

// The keys an operator pipes in are a few hundred bytes.
constexpr size_t kMaxInputBytes = size_t{64} << 10;

// As the run: no core dump, and no debugger of another process, may see
// the keys this process holds.
void forbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    sealkeep::logLine("Warning: cannot make the process non-dumpable: " + sealkeep::systemReason(errno));
  }
  const struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    sealkeep::logLine("Warning: cannot set the core file size limit to 0: " + sealkeep::systemReason(errno));
  }
}

// Standard input whole, up to kMaxInputBytes; more is cut there, and the
// import then finds a broken last key.
std::string readStandardInput() {
  if (::isatty(STDIN_FILENO)) {
    sealkeep::writeLogText("Enter the keys, one a line or separated by spaces, then Ctrl-D:\n");
  }
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxInputBytes) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool writeOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  forbidCoreDumps();
  std::vector<std::string> args(argv, argv + argc);
  std::vector<const char*> copies;
  for (const std::string& arg : args) copies.push_back(arg.c_str());
  copies.push_back(nullptr);
  auto request = sealkeep::keys::parseKeysCommandLine(argc, copies.data());
  if (!request) {
    sealkeep::writeLogText(request.error().text);
    return request.error().status;
  }
  sealkeep::keys::hideOperands(*request, argv);
  const sealkeep::keys::Outcome outcome = sealkeep::keys::runKeysCommand(*request, readStandardInput);
  if (!writeOut(outcome.out)) {
    sealkeep::logLine("Cannot write to standard output: " + sealkeep::systemReason(errno));
    return 1;
  }
  return outcome.status;
}
