#pragma once

// What tests read from the log and from a step's result.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace sealkeep::testing {

// The messages of captured log lines, without their date and time. A
// message may span lines (server errors do); those stay one message.
inline std::vector<std::string> logMessages(const std::string& captured) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  auto stamped = [&](const std::string& line) {
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> messages;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (stamped(line) || messages.empty()) {
      messages.push_back(stamped(line) ? line.substr(kShape.size()) : line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

// Runs `step` with the log captured and its messages (logMessages) put in
// `log`; the step's result.
template <typename Step>
auto capturingLog(std::vector<std::string>& log, Step step) {
  ScopedLogCapture capture;
  auto result = step();
  log = logMessages(capture.take());
  return result;
}

// The fatal line a failed step ends the run with; "" when it succeeded or
// failed without ending the run.
template <typename T>
std::string endingLine(const Result<T>& result) {
  return !result && result.error().endsRun ? result.error().message : "";
}

}  // namespace sealkeep::testing
