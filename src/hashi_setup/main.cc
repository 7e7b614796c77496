#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "hashi_setup/options.h"
#include "hashi_setup/sequence.h"

namespace {

// A core dump would hold the unseal keys, tokens and the store key the run
// has in memory, in a file anyone who reads the dump directory can read.
// So would a debugger attached by another process of the same user. The
// run refuses both before it reads anything; a kernel or sandbox that
// refuses the change costs a warning, not the run (the systemd unit sets
// LimitCORE=0 itself, and its system call filter refuses setrlimit).
void forbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    sealkeep::logLine("Warning: cannot make the process non-dumpable: " + sealkeep::systemReason(errno));
  }
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0) return;
  const struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    sealkeep::logLine("Warning: cannot set the core file size limit to 0: " + sealkeep::systemReason(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL's exit handler frees what it set up, page by page, a few hundred
  // microseconds at the end of every run; the process's end frees it all at
  // once. It must be said before OpenSSL's first use.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  forbidCoreDumps();
  sealkeep::installInterruptHandlers();
  // The run works on copies; the originals, which every local user can
  // read in /proc/PID/cmdline, lose the keys, tokens and secret values.
  std::vector<std::string> args(argv, argv + argc);
  std::vector<const char*> copies;
  for (const std::string& arg : args) copies.push_back(arg.c_str());
  copies.push_back(nullptr);
  sealkeep::hideSecretArguments(argc, argv);
  return sealkeep::runSealkeep(argc, copies.data());
}
