#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/utf8.h"

namespace sealkeep {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

void appendCodePointEscape(std::string& out, char32_t point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xf];
}

// Code points beyond ASCII that act on the terminal or on how the line reads.
bool isHiddenControl(char32_t point) {
  return (point >= 0x80 && point <= 0x9f) || point == 0x200e || point == 0x200f || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// Takes the character of `text` at `at` and appends what the log shows of
// it to `out`; returns the number of bytes of `text` it took.
size_t escapeOne(std::string_view text, size_t at, bool keepLineBreaks, std::string& out) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '\n' && keepLineBreaks) {
    out += '\n';
    if (at + 1 < text.size() && text[at + 1] != '\n') out += '\t';
    return 1;
  }
  if (c == '\n') {
    out += "\\n";
    return 1;
  }
  if (c == '\r') {
    out += "\\r";
    return 1;
  }
  if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
    out += static_cast<char>(c);
    return 1;
  }
  if (c < 0x80) {
    appendByteEscape(out, c);  // the rest of C0, and DEL
    return 1;
  }
  const Utf8Char decoded = decodeUtf8(text, at);
  if (decoded.length == 0) {
    appendByteEscape(out, c);
    return 1;
  }
  if (isHiddenControl(decoded.codePoint)) {
    appendCodePointEscape(out, decoded.codePoint);
  } else {
    out.append(text, at, decoded.length);
  }
  return decoded.length;
}

// What the log shows of `text`, up to `width` bytes of it; `taken` gets
// the number of bytes of `text` shown.
std::string escape(std::string_view text, bool keepLineBreaks, size_t width, size_t& taken) {
  std::string out;
  out.reserve(std::min(text.size(), width));
  size_t at = 0;
  while (at < text.size()) {
    const size_t before = out.size();
    const size_t length = escapeOne(text, at, keepLineBreaks, out);
    if (out.size() > width) {
      out.resize(before);
      break;
    }
    at += length;
  }
  taken = at;
  return out;
}

std::string escape(std::string_view text, bool keepLineBreaks) {
  size_t taken = 0;
  return escape(text, keepLineBreaks, std::string::npos, taken);
}

// The sink and everything a capture holds are shared by every thread that
// logs: one lock keeps the lines whole.
std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

std::string cutNote(size_t totalSize) { return "\u2026 [cut: " + std::to_string(totalSize) + " bytes in all]"; }

}  // namespace

std::string logText(std::string_view message) { return escape(message, true); }

std::string escapeText(std::string_view text) { return escape(text, false); }

size_t logCutLength(std::string_view text, size_t width) {
  // Escapes never take fewer bytes than they show, so `width` bytes of the
  // text (and the rest of a character there) are all that can fit.
  const std::string_view start = text.substr(0, width + 4);
  size_t taken = 0;
  escape(start, true, width, taken);
  return taken;
}

std::string cutLogText(std::string_view head, size_t totalSize) {
  const size_t fits = logCutLength(head, kLogTextLimit);
  if (fits == head.size() && head.size() == totalSize) return std::string(head);
  std::string out(head.substr(0, fits));
  out += cutNote(totalSize);
  return out;
}

void LogTextBuilder::append(std::string_view piece) {
  totalSize += piece.size();
  if (head.size() < kKeep) head.append(piece.substr(0, kKeep - head.size()));
}

void LogTextBuilder::append(const LogTextBuilder& other) {
  append(other.head);
  totalSize += other.totalSize - other.head.size();
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line = stamp;
  size_t taken = 0;
  line += escape(message, true, kLogMessageLimit, taken);
  if (taken < message.size()) line += cutNote(message.size());
  line.push_back('\n');
  writeLogText(line);
}

void writeLogText(std::string_view text) {
  std::lock_guard<std::mutex> hold(sinkLock());
  if (currentSink()) {
    currentSink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> hold(sinkLock());
  return std::exchange(currentSink(), std::move(sink));
}

// The sink runs under the lock, so it appends without taking it again.
ScopedLogCapture::ScopedLogCapture() : previous_(setLogSink([this](std::string_view line) { lines_.append(line); })) {}

ScopedLogCapture::~ScopedLogCapture() { setLogSink(std::move(previous_)); }

std::string ScopedLogCapture::take() {
  std::lock_guard<std::mutex> hold(sinkLock());
  return std::exchange(lines_, {});
}

}  // namespace sealkeep
