// parseOptions on any argument list (the input cut at NUL bytes; the first
// piece is the program name). What it prints goes to the terminal as it
// stands: no control bytes, and no option value, only names. Hiding the
// secret values in the argument memory leaves '*' in their place alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "hashi_setup/options.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = withMarkers({reinterpret_cast<const char*>(data), size});
  const std::vector<std::string> args = argumentsOf(input);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());

  auto options = parseOptions(static_cast<int>(argv.size()), argv.data());
  if (options) {
    if (options->ignored >= args.size()) failCheck("more ignored than given", input);
    // Hidden in the argument memory, -r, -u and -c read back as '*' alone,
    // and every other option as it was.
    std::vector<std::string> memory = args;
    std::vector<char*> mutableArgv;
    for (std::string& arg : memory) mutableArgv.push_back(arg.data());
    hideSecretArguments(static_cast<int>(mutableArgv.size()), mutableArgv.data());
    std::vector<const char*> hiddenArgv(mutableArgv.begin(), mutableArgv.end());
    auto hidden = parseOptions(static_cast<int>(hiddenArgv.size()), hiddenArgv.data());
    if (!hidden) failCheck("hidden arguments no longer parse", input);
    for (const std::string* value : {&hidden->r, &hidden->u, &hidden->c}) {
      if (value->find_first_not_of('*') != std::string::npos) failCheck("a secret value left in argv", input);
    }
    if (hidden->b != options->b || hidden->d != options->d || hidden->f != options->f ||
        hidden->r.size() != options->r.size() || hidden->ignored != options->ignored) {
      failCheck("hiding changed another option", input);
    }
    return 0;
  }
  const std::string& text = options.error().text;
  if (options.error().status != 0 && options.error().status != 2) failCheck("exit status", text);
  if (const char* fault = terminalFault(text)) failCheck(fault, text);
  // Names (the text before "=") and the program name may be quoted.
  bool markerInName = holdsMarker(args[0]);
  for (size_t i = 1; i < args.size(); ++i)
    markerInName = markerInName || holdsMarker(args[i].substr(0, args[i].find('=')));
  if (!markerInName && holdsMarker(text)) failCheck("option value in the usage error", text);
  return 0;
}
