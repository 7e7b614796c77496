// logText / escapeText / logLine: whatever the message, the terminal gets
// dated lines and their tab-indented continuations, and no control bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "common.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string logged = logText(input);
  if (const char* fault = terminalFault(logged)) failCheck(fault, logged);
  for (size_t at = logged.find('\n'); at != std::string::npos; at = logged.find('\n', at + 1)) {
    if (at + 1 < logged.size() && logged[at + 1] != '\t' && logged[at + 1] != '\n') {
      failCheck("continuation line without its tab", logged);
    }
  }

  std::string escaped = escapeText(input);
  if (const char* fault = terminalFault(escaped)) failCheck(fault, escaped);
  if (escaped.find('\n') != std::string::npos) failCheck("line break in one-line text", escaped);

  // Printable ASCII passes unchanged, in both forms.
  bool plain = true;
  for (char c : input) plain = plain && ((c >= 0x20 && c < 0x7f) || c == '\t');
  if (plain && (logged != input || escaped != input)) failCheck("plain text changed", logged + "\n" + escaped);

  checkLog(captureStderr([&] { logLine(input); }));
  return 0;
}
