/*
 * Parses the command line into Options using one table of seven string options, and builds the
 * usage text from that same table. For each value it stores, parseOptions records the argument
 * index and byte offset where the value begins. hideSecretArguments parses argv again and uses
 * those positions to write '*' over the -r, -u and -c values in place. cutUnsealKeys splits the -u
 * value into keys.
 */
#include "hashi_setup/options.h"

#include <algorithm>

#include "base/log.h"

namespace sealkeep {
namespace {

struct OptionInfo {
  std::string_view name;
  std::string_view usage;
  // Pointer to the Options member that receives the value, so one parsing loop serves every
  // option.
  std::string Options::*field;
};

// In alphabetical order, as the usage listing shows them.
constexpr OptionInfo kOptions[] = {
    {"b", "Vault base URL in format: https://<host/ip>:<port>", &Options::b},
    {"c",
     "Create secrets in format: {\"path\": <relative path to /secret/data/webapp/>, "
     "\"data\": {\"key1\": \"vaule1>\",\"key2\": \"value2\"}}",
     &Options::c},
    {"d", "Vault storage directory", &Options::d},
    {"f", "Kube CA cert file location", &Options::f},
    {"r", "Root key", &Options::r},
    {"s", "Kubernetes Secret holding the unseal key store", &Options::s},
    {"u", "Unseal keys, separated by space", &Options::u},
};

// A linear search. It returns nullptr for any name not in the table, "h" and "help" included.
const OptionInfo* findOption(std::string_view name) {
  for (const OptionInfo& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// An error ends parsing with status 2, the message line followed by the full usage.
std::unexpected<OptionsExit> failWith(std::string line, std::string_view program) {
  return std::unexpected(OptionsExit{line + "\n" + usageText(program), 2});
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  // The program name comes from argv, so it is escaped before reaching the terminal.
  out += escapeText(program);
  out += ":\n";
  for (const OptionInfo& option : kOptions) {
    out += "  -";
    out.append(option.name);
    out += " string\n    \t";
    out.append(option.usage);
    out += "\n";
  }
  return out;
}

std::expected<Options, OptionsExit> parseOptions(int argc, const char* const* argv) {
  std::string_view program = argc > 0 ? argv[0] : "";
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An argument shorter than two bytes or not starting with '-' ("", "-", "rest") ends the
    // options; it and all that follow are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // A lone "--" is consumed, then ends the options.
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(dashes);
    // Three dashes, or '=' right after the dashes, is bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // Only up to an "=": what follows it is a value, perhaps a key.
      size_t eq = arg.find('=');
      // The shown text keeps the '=' but not what follows it.
      std::string_view shown = eq == std::string_view::npos ? arg : arg.substr(0, eq + 1);
      return failWith("bad flag syntax: " + escapeText(shown), program);
    }

    bool hasValue = false;
    std::string_view value;
    // An "=" in first place was refused above, so a name is never empty.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionInfo* option = findOption(name);
    if (!option) {
      // Help is checked only after the table lookup fails, so "-h=1" also gives help, with status
      // 0.
      if (name == "h" || name == "help") return std::unexpected(OptionsExit{usageText(program), 0});
      return failWith("flag provided but not defined: -" + escapeText(name), program);
    }
    // Every option takes a value, so the next argument is taken whatever it is.
    if (!hasValue && i + 1 < argc) {
      value = argv[++i];
      hasValue = true;
    }
    // Here name is a table entry, so it holds no bytes that need escaping.
    if (!hasValue) return failWith("flag needs an argument: -" + std::string(name), program);
    // A repeated option overwrites its earlier value.
    options.*(option->field) = std::string(value);
    // i already points at the argument holding the value. The offset is 0 for a separate argument,
    // and just past the '=' for "-x=v".
    options.valuesAt.push_back({option->name, i, static_cast<size_t>(value.data() - argv[i])});
  }
  // Everything from i on is ignored; min keeps the count at zero once i has reached argc.
  options.ignored = static_cast<size_t>(argc - std::min(i, argc));
  return options;
}

void hideSecretArguments(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  // A command line that fails to parse is left untouched, since the run ends at once.
  if (!options) return;
  for (const Options::ValueAt& at : options->valuesAt) {
    if (at.name != "r" && at.name != "u" && at.name != "c") continue;
    // Overwriting up to the terminating NUL keeps the argument's length, so only the value's bytes
    // change.
    for (char* c = argv[at.index] + at.offset; *c != '\0'; ++c) *c = '*';
  }
}

std::vector<std::string> cutUnsealKeys(std::string_view value) {
  std::vector<std::string> keys;
  // An empty value gives no keys, rather than one empty key.
  if (value.empty()) return keys;
  size_t start = 0;
  while (true) {
    // Each single space splits, so two spaces in a row give an empty key; tabs never split.
    size_t space = value.find(' ', start);
    if (space == std::string_view::npos) {
      keys.emplace_back(value.substr(start));
      return keys;
    }
    keys.emplace_back(value.substr(start, space - start));
    start = space + 1;
  }
}

}  // namespace sealkeep
