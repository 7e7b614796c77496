// Shared by the fuzz targets: the marker that stands for text that must not
// be echoed, a capture of what a call logs, and the checks on log text.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace sealkeep::fuzz {

// Inputs write "$S" where a secret goes; the targets put this in its place
// and fail when it comes back in an error or a log line where it must not.
// No "e" or "E" and no digit, so it can never be part of a number's text.
inline constexpr std::string_view kMarker = "QzvKbRwTqYxJhMnG";

inline std::string withMarkers(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 16);
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && input[i + 1] == 'S') {
      out += kMarker;
      ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

// An input as a command line: its NUL-separated pieces, one argument each.
inline std::vector<std::string> argumentsOf(const std::string& input) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t end; (end = input.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(input.substr(start, end - start));
  }
  args.push_back(input.substr(start));
  return args;
}

inline bool holdsMarker(std::string_view text) { return text.find(kMarker) != std::string_view::npos; }

// Stops the run with `what` and the text it is about; libFuzzer keeps the input.
// The text is shown with every byte outside printable ASCII as \xNN (the
// tool's own escaping may be what is under test).
[[noreturn]] inline void failCheck(const char* what, std::string_view text) {
  std::string shown;
  for (unsigned char c : text) {
    if ((c >= 0x20 && c < 0x7f) || c == '\n') {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n--- text (%zu bytes) ---\n%s\n---\n", what, text.size(),
               shown.c_str());
  std::fflush(stderr);
  std::abort();
}

// Where targets write their files: memory when the machine has it, since a
// disk file rewritten for every input makes the file system flush it.
inline std::string scratchDirectory() {
  struct stat status {};
  return ::stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "/tmp";
}

// Runs `run` with standard error sent to a memory file and returns what it
// wrote there: the log lines of the call. Sanitizer reports keep going to
// the real standard error.
template <typename Run>
std::string captureStderr(Run&& run) {
  static int memory = -1;
  static int original = -1;
  if (memory < 0) {
    memory = memfd_create("fuzz-stderr", MFD_CLOEXEC);
    original = dup(2);
    if (memory < 0 || original < 0) std::abort();
    // Under -close_fd_mask=2 standard error is already /dev/null and
    // libFuzzer has sent the reports elsewhere; otherwise they go here.
    struct stat err {
    }, null{};
    bool isNull = fstat(original, &err) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(err.st_mode) &&
                  err.st_rdev == null.st_rdev;
    if (!isNull) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(original)));
  }
  std::fflush(stderr);
  // The offset is shared with fd 2: back to the start, or the next call's
  // lines would follow a hole of NUL bytes.
  if (ftruncate(memory, 0) != 0 || lseek(memory, 0, SEEK_SET) != 0 || dup2(memory, 2) < 0) std::abort();
  run();
  std::fflush(stderr);
  dup2(original, 2);
  std::string out;
  char buffer[4096];
  off_t at = 0;
  for (ssize_t n; (n = pread(memory, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
  return out;
}

// What the log may show: a date at the start of every line that has one, a
// tab at the start of every other line that is not empty, no control
// character but the line break and the tab, valid UTF-8 without C1 controls.
inline bool isDateStart(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Checks the bytes of terminal text: returns a reason, or nullptr when fine.
inline const char* terminalFault(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return "control character";
      ++i;
      continue;
    }
    size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (length == 0 || c < 0xc2 || c > 0xf4 || i + length > text.size()) return "invalid UTF-8";
    char32_t point = c & (0x3f >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return "invalid UTF-8";
      point = (point << 6) | (next & 0x3f);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return "invalid UTF-8";
    }
    if (point >= 0x80 && point <= 0x9f) return "C1 control";
    if (point == 0x2028 || point == 0x2029 || (point >= 0x202a && point <= 0x202e) ||
        (point >= 0x2066 && point <= 0x2069) || point == 0x200e || point == 0x200f) {
      return "line separator or bidirectional control";
    }
    i += length;
  }
  return nullptr;
}

// Everything a call logged: whole lines, each dated or a continuation.
inline void checkLog(std::string_view log) {
  if (const char* fault = terminalFault(log)) failCheck(fault, log);
  if (!log.empty() && log.back() != '\n') failCheck("log does not end with a line break", log);
  size_t start = 0;
  bool first = true;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string_view line = log.substr(start, end - start);
    if (first && !isDateStart(line)) failCheck("log does not start with a date", log);
    if (!line.empty() && !isDateStart(line) && line[0] != '\t') failCheck("undated line not indented", log);
    first = false;
    start = end + 1;
  }
}

}  // namespace sealkeep::fuzz
