#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sealkeep {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), logText(message) and a line
// break to standard error, in one write so lines never interleave. A
// message whose logText form is longer than kLogMessageLimit is cut there
// (see cutLogText): no line of the log is ever larger than that and a note.
//
// Messages carry text from outside the tool (server answers, error texts,
// file contents, arguments) and nothing in it may forge a log line or reach
// the terminal as a control sequence. The escaping happens here, once, so
// no caller can forget it; callers pass outside text as it is.
void logLine(std::string_view message);

// Writes `text` as it is, with no date and no escaping, where logLine's
// lines go: for the tool's own texts that are not log lines (the usage),
// whose outside parts the caller has escaped already.
void writeLogText(std::string_view text);

// Where logLine's finished lines (date and line break included) go: to
// standard error unless another sink is set. setLogSink returns the sink it
// replaces; an empty one stands for standard error. Lines reach the sink one
// at a time, whatever thread logs them.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

// For tests: while it lives, the lines logLine writes are kept here instead
// of reaching standard error; the sink before it returns when it goes.
// Captures nest, the newest one taking the lines.
struct ScopedLogCapture {
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // What was logged since the capture began or since the last take, which
  // is then forgotten.
  std::string take();

 private:
  std::string lines_;
  LogSink previous_;
};

// A message as logLine writes it after the date:
// - a line break stays a line break, since the tool's own layouts (a server
//   error, say) span several lines; every line after the first that is not
//   empty starts with a tab, so only the first line of a message can start
//   with a date and the rest read as its continuation;
// - a tab stays as it is;
// - every other control character shows as an escape: "\r" for a carriage
//   return, "\xNN" for the rest of C0 and for DEL, "\uNNNN" for the C1
//   controls U+0080..U+009F, the line and paragraph separators U+2028 and
//   U+2029 and the bidirectional controls (U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069) that would reorder what the terminal shows;
// - every byte that is not part of valid UTF-8 shows as "\xNN".
// A backslash is not escaped, so an escape and the same characters sent as
// text look alike; either way the terminal only ever sees plain text.
std::string logText(std::string_view message);

// The same escapes with the line break shown as "\n" too: for outside text
// that must stay on one line wherever it is written (a command-line
// argument in the usage error, say).
std::string escapeText(std::string_view text);

// Outside text in a log line (a server's text, a record printed whole) takes
// at most kLogTextLimit bytes of the line as logText shows it; a whole
// message at most kLogMessageLimit, room for the tool's own words and a few
// cut outside texts.
inline constexpr size_t kLogTextLimit = 4096;
inline constexpr size_t kLogMessageLimit = 16384;

// The length of the longest start of `text` whose logText form takes at
// most `width` bytes, never splitting a character.
size_t logCutLength(std::string_view text, size_t width);

// Outside text fit for a log line: `head` is the start of a text of
// `totalSize` bytes (at least kLogTextLimit + 4 bytes of it when there is
// more). The text whole when it is all there and its logText form fits in
// kLogTextLimit bytes; otherwise the start that fits, then
// "… [cut: N bytes in all]" with N = `totalSize`.
std::string cutLogText(std::string_view head, size_t totalSize);
inline std::string cutLogText(std::string_view text) { return cutLogText(text, text.size()); }

// A text put together piece by piece (a record printed whole, a list of
// server texts) that keeps in memory only what cutLogText shows of it, and
// counts the rest: printing a huge answer never makes a huge copy of it.
struct LogTextBuilder {
  std::string head;
  size_t totalSize = 0;

  void append(std::string_view piece);
  // Another builder's text, counted whole.
  void append(const LogTextBuilder& other);
  LogTextBuilder& operator+=(std::string_view piece) {
    append(piece);
    return *this;
  }
  // True once nothing more is kept, only counted.
  bool full() const { return head.size() >= kKeep; }
  std::string text() const { return cutLogText(head, totalSize); }

  static constexpr size_t kKeep = kLogTextLimit + 4;
};

}  // namespace sealkeep
