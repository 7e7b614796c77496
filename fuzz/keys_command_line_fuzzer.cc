// sealkeep-keys' parseKeysCommandLine on any argument list (the input cut at
// NUL bytes; the first piece is the program name). What it prints goes to
// the terminal as it stands: no control bytes, and nothing of an operand or
// an option's value (import's keys may be among them), only flag names.
// Hiding the operands leaves '*' in their place alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "keys/command_line.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = withMarkers({reinterpret_cast<const char*>(data), size});
  const std::vector<std::string> args = argumentsOf(input);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());

  auto request = keys::parseKeysCommandLine(static_cast<int>(argv.size()), argv.data());
  if (request) {
    if (request->operands.size() != request->operandIndexes.size()) failCheck("operands and their places", input);
    std::vector<std::string> memory = args;
    std::vector<char*> mutableArgv;
    for (std::string& arg : memory) mutableArgv.push_back(arg.data());
    keys::hideOperands(*request, mutableArgv.data());
    for (int index : request->operandIndexes) {
      if (memory[index].find_first_not_of('*') != std::string::npos) failCheck("an operand left in argv", input);
      if (memory[index].size() != args[index].size()) failCheck("hiding changed a length", input);
    }
    return 0;
  }
  const std::string& text = request.error().text;
  if (request.error().status != 0 && request.error().status != 2) failCheck("exit status", text);
  if (const char* fault = terminalFault(text)) failCheck(fault, text);
  // Flag names (the text of a dashed argument before "=") and the program
  // name may be quoted; nothing else.
  bool markerInName = holdsMarker(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-")) markerInName = markerInName || holdsMarker(args[i].substr(0, args[i].find('=')));
  }
  if (!markerInName && holdsMarker(text)) failCheck("an operand or a value in the usage error", text);
  return 0;
}
