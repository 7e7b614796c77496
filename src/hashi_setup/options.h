#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sealkeep {

// The seven options of the command line, each empty unless given.
struct Options {
  std::string r = "";  // root token
  std::string u = "";  // unseal keys, separated by single spaces
  std::string b = "";  // Vault base URL
  std::string f = "";  // Kubernetes CA certificate file
  std::string d = "";  // Vault storage directory
  std::string c = "";  // secret request (JSON)
  std::string s = "";  // Kubernetes Secret holding the unseal key store
  // Arguments after the options, which the run ignores: from the first
  // argument that is not an option, or after a lone "--".
  size_t ignored = 0;
  // Where each value taken stands in argv: argument `index`, from byte
  // `offset` on (after "-x=" or from the start of the next argument).
  struct ValueAt {
    std::string_view name;
    int index = 0;
    size_t offset = 0;
  };
  std::vector<ValueAt> valuesAt = {};
};

// Parsing ended without options: `text` goes to standard error as it
// stands, then the process ends with `status` (0 for help, 2 for an error).
struct OptionsExit {
  std::string text;
  int status = 0;
};

// "Usage of <program>:" followed by every option and its usage text.
std::string usageText(std::string_view program);

// Parses argv[1..argc) the way Go's flag package does: one or two dashes,
// "-x=v" or "-x v", stopping at the first non-option or after "--". The
// program name and any argument quoted in `OptionsExit::text` are escaped
// (escapeText), as that text goes to the terminal as it stands.
std::expected<Options, OptionsExit> parseOptions(int argc, const char* const* argv);

// Overwrites the values of -r, -u and -c in `argv` itself, the process's
// argument memory that /proc/PID/cmdline shows to every local user, with
// '*'. Call it on main's argv, once its text has been copied for the run.
// Nothing else in argv changes, and a command line that does not parse is
// left alone (the run ends at once).
void hideSecretArguments(int argc, char** argv);

// `-u` cut at every single space; an empty value gives no keys at all.
std::vector<std::string> cutUnsealKeys(std::string_view value);

}  // namespace sealkeep
