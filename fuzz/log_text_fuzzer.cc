// logText / escapeText / logLine / cutLogText: whatever the message, the
// terminal gets dated lines and their tab-indented continuations, no control
// bytes, and no line beyond its bound.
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

  const std::string line = captureStderr([&] { logLine(input); });
  checkLog(line);
  // Date, at most kLogMessageLimit bytes of message, a note, a line break.
  if (line.size() > 20 + kLogMessageLimit + 64) failCheck("log line beyond its bound", line.substr(0, 200));

  // Outside text cut for a line fits in kLogTextLimit as the log shows it.
  const std::string cut = cutLogText(input);
  const std::string shown = logText(cut.substr(0, cut.rfind("\u2026 [cut: ")));
  if (cut.size() != input.size() && shown.size() > kLogTextLimit)
    failCheck("cut text beyond 4 KiB", cut.substr(0, 200));
  if (input.size() <= kLogTextLimit / 4 && cut != input) failCheck("short text cut", cut);
  return 0;
}
