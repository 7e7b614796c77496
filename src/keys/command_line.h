#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sealkeep::keys {

// What the command line of sealkeep-keys asks for. -d, -s and -f mean what
// they mean to a run (the storage directory, the Secret that holds the
// store instead, the Kubernetes CA file), with the same defaults; -b names
// a server to compare the keys with.
struct KeysRequest {
  std::string command;  // verify, rotate, import, export, escrow
  std::string d = "";
  std::string s = "";
  std::string f = "";
  std::string b = "";
  bool printKeys = false;  // export: --yes-print-keys
  bool recovery = false;   // import: the keys are recovery keys
  bool unseal = false;     // import: prove the keys by unsealing a sealed server
  // The arguments after the options (import's keys), and where they stand
  // in argv, to be hidden from /proc.
  std::vector<std::string> operands = {};
  std::vector<int> operandIndexes = {};
};

// The command line could not be taken: `text` goes to standard error as it
// stands, and the process ends with `status` (0 for help, 2 for an error).
struct UsageExit {
  std::string text;
  int status = 2;
};

std::string keysUsage(std::string_view program);

// Options take one or two dashes, "-x v" or "-x=v", before or after the
// command; "--" ends them. Each command takes only its own flags, and only
// import takes operands. The program name and anything quoted from the
// arguments is escaped, as the text reaches the terminal as it stands.
std::expected<KeysRequest, UsageExit> parseKeysCommandLine(int argc, const char* const* argv);

// Overwrites the operands (import's keys) in `argv` itself, which every
// local user can read in /proc/PID/cmdline, with '*'.
void hideOperands(const KeysRequest& request, char** argv);

}  // namespace sealkeep::keys
