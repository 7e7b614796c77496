/*
 * Parses the sealkeep-keys command line into a KeysRequest, or into a UsageExit holding the text
 * to print and the exit status. Options are looked up in two tables, using member pointers. Value
 * options fill a string member of the request. Flags set a bool member, and each flag is tied to
 * the one command that may take it. The first non-option word must be a command, and later words
 * become operands, kept with their argv index for hideOperands. Checks that need the whole line
 * run after the loop.
 */
#include "keys/command_line.h"

#include <algorithm>

#include "base/log.h"

namespace sealkeep::keys {
namespace {

// Ties an option name to the KeysRequest string it fills, so one table entry adds a value option.
struct ValueOption {
  std::string_view name;
  std::string KeysRequest::*field;
};
constexpr ValueOption kValueOptions[] = {
    {"b", &KeysRequest::b}, {"d", &KeysRequest::d}, {"f", &KeysRequest::f}, {"s", &KeysRequest::s}};

struct FlagOption {
  std::string_view name;
  std::string_view command;  // the one command that takes it
  bool KeysRequest::*field;
};
constexpr FlagOption kFlags[] = {{"yes-print-keys", "export", &KeysRequest::printKeys},
                                 {"recovery", "import", &KeysRequest::recovery},
                                 {"unseal", "import", &KeysRequest::unseal}};

constexpr std::string_view kCommands[] = {"verify", "rotate", "import", "export", "escrow"};

// Every refusal has status 2: the one-line reason, a newline, then the full usage text.
std::unexpected<UsageExit> usageError(const std::string& line, std::string_view program) {
  return std::unexpected(UsageExit{line + "\n" + keysUsage(program), 2});
}

}  // namespace

std::string keysUsage(std::string_view program) {
  // The program name comes from argv[0] and is escaped before any of it reaches the terminal.
  const std::string name = escapeText(program);
  return "Usage:\n"
         "  " +
         name +
         " verify [-b URL]     what the key store holds, and whether it fits the server at URL\n"
         "  " +
         name +
         " rotate              re-encrypt the store under SEALKEEP_NEW_STORE_KEY(_FILE)\n"
         "  " +
         name +
         " import [--recovery] [-b URL [--unseal]] [\"KEY1 KEY2 ...\"]\n"
         "                              put keys given by hand (best on standard input) into a new store\n"
         "  " +
         name +
         " export --yes-print-keys\n"
         "                              print the stored keys on standard output (break-glass)\n"
         "  " +
         name +
         " escrow [-b URL]     encrypt one stored key to each key of SEALKEEP_ESCROW_KEYS\n"
         "Options of every command, as a run takes them:\n"
         "  -d string   Vault storage directory (default /home/ubuntu/hashi_vault/)\n"
         "  -s string   Kubernetes Secret holding the unseal key store\n"
         "  -f string   Kube CA cert file location, for -s\n"
         "The store key comes from SEALKEEP_STORE_KEY or SEALKEEP_STORE_KEY_FILE.\n";
}

std::expected<KeysRequest, UsageExit> parseKeysCommandLine(int argc, const char* const* argv) {
  const std::string_view program = argc > 0 ? argv[0] : "sealkeep-keys";
  KeysRequest request;
  // After "--", every later word is a command or an operand, even one that starts with '-'.
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" is too short to be an option, so it counts as a word; import reads that operand
    // as "use standard input".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (request.command.empty()) {
        // Not quoted: keys typed before the command would land here.
        if (std::find(std::begin(kCommands), std::end(kCommands), arg) == std::end(kCommands)) {
          std::string known;
          for (std::string_view command : kCommands) known += (known.empty() ? "" : ", ") + std::string(command);
          return usageError("unknown command (the commands are " + known + ")", program);
        }
        request.command = arg;
      } else {
        request.operands.emplace_back(arg);
        request.operandIndexes.push_back(i);
      }
      continue;
    }
    // One or two dashes mean the same, so "-b" and "--b" both give the name "b".
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    // The split is at the first '=', so "-d=/a=b" gives the value "/a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help returns at once with status 0, before any later argument or the command is checked.
    if (name == "h" || name == "help") return std::unexpected(UsageExit{keysUsage(program), 0});
    const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                     [&](const ValueOption& o) { return o.name == name; });
    if (option != std::end(kValueOptions)) {
      // Without '=', the next argument is the value whatever it looks like, so "-b --unseal" sets
      // b to "--unseal".
      if (!hasValue && i + 1 < argc) {
        value = argv[++i];
        hasValue = true;
      }
      if (!hasValue) return usageError("flag needs an argument: -" + std::string(name), program);
      request.*(option->field) = std::string(value);
      continue;
    }
    const auto flag =
        std::find_if(std::begin(kFlags), std::end(kFlags), [&](const FlagOption& f) { return f.name == name; });
    // Flags are plain booleans, so "--yes-print-keys=secret" is refused rather than read as true.
    if (flag == std::end(kFlags) || hasValue) {
      // Only up to an "=": what follows it could be a key.
      return usageError("flag provided but not defined: -" + escapeText(name), program);
    }
    request.*(flag->field) = true;
  }
  // The command checks wait until the loop ends, because flags and options may come before the
  // command.
  if (request.command.empty()) return usageError("no command given", program);
  for (const FlagOption& flag : kFlags) {
    if (request.*(flag.field) && flag.command != request.command) {
      return usageError("--" + std::string(flag.name) + " is a flag of " + std::string(flag.command) + " alone",
                        program);
    }
  }
  // Only import takes operands, so a word after any other command is refused rather than ignored.
  if (!request.operands.empty() && request.command != "import") {
    return usageError(request.command + " takes no arguments besides its options", program);
  }
  if (request.unseal && request.b.empty()) return usageError("--unseal needs the server: give -b", program);
  return request;
}

void hideOperands(const KeysRequest& request, char** argv) {
  for (int index : request.operandIndexes) {
    // Each character is overwritten in place and the length is kept, so argv shows one '*' for
    // each character of the key.
    for (char* c = argv[index]; *c != '\0'; ++c) *c = '*';
  }
}

}  // namespace sealkeep::keys
