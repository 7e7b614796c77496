#pragma once

#include <string>
#include <string_view>

namespace sealkeep {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), logText(message) and a line
// break to standard error, in one write so lines never interleave.
//
// Messages carry text from outside the tool (server answers, error texts,
// file contents, arguments) and nothing in it may forge a log line or reach
// the terminal as a control sequence. The escaping happens here, once, so
// no caller can forget it; callers pass outside text as it is.
void logLine(std::string_view message);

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

}  // namespace sealkeep
