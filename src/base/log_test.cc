/*
 * Tests that logging keeps what reaches the terminal harmless and bounded. logText and escapeText
 * turn control bytes, invalid UTF-8 and risky code points into visible escapes. logLine starts
 * every written line with a date or a tab. cutLogText and LogTextBuilder cap outside text at
 * kLogTextLimit shown bytes and add a note of the full size. ScopedLogCapture collects what
 * logLine writes in place of standard error, and StderrToFile redirects descriptor 2 so a test can
 * read what reaches standard error when no capture is active.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/files.h"

namespace sealkeep {
namespace {

using namespace std::string_literals;

// The two functions differ only on newlines: logText keeps a line break and puts a tab after it,
// while escapeText writes it as a visible backslash-n. Tabs and valid printable UTF-8 pass through
// both unchanged.
TEST(LogTextTest, EscapesWhatCouldActOnTheTerminal) {
  struct Case {
    std::string in;
    std::string logged;   // logText
    std::string escaped;  // escapeText
  } cases[] = {
      {"plain text: 1/2 {\"a\":[1]} \\x41", "plain text: 1/2 {\"a\":[1]} \\x41", "plain text: 1/2 {\"a\":[1]} \\x41"},
      {"tab\there", "tab\there", "tab\there"},
      {"red \x1b[31mX\x1b[0m", "red \\x1b[31mX\\x1b[0m", "red \\x1b[31mX\\x1b[0m"},
      {"nul\0byte"s, "nul\\x00byte", "nul\\x00byte"},
      {"over\rwrite", "over\\rwrite", "over\\rwrite"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f", "bell\\x07 del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      // C1 controls (CSI, NEL), line separator, right-to-left override.
      {"\xc2\x9b"
       "31m \xc2\x85 \xe2\x80\xa8 \xe2\x80\xae",
       "\\u009b31m \\u0085 \\u2028 \\u202e", "\\u009b31m \\u0085 \\u2028 \\u202e"},
      // Not UTF-8: a lone continuation byte, an overlong "/", a surrogate, a
      // cut sequence, a byte that never occurs, a point past U+10FFFF.
      {"\x80 \xc0\xaf \xed\xa0\x80 \xe2\x82 \xff \xf4\x90\x80\x80",
       "\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82 \\xff \\xf4\\x90\\x80\\x80",
       "\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82 \\xff \\xf4\\x90\\x80\\x80"},
      {"cut at the end \xf0\x9f\x94", "cut at the end \\xf0\\x9f\\x94", "cut at the end \\xf0\\x9f\\x94"},
      // A server's error layout: its line breaks stay, continuations indented.
      {"Error making API request.\n\nURL: GET https://v/x\nCode: 400. Errors:\n\n* bad\n",
       "Error making API request.\n\n\tURL: GET https://v/x\n\tCode: 400. Errors:\n\n\t* bad\n",
       "Error making API request.\\n\\nURL: GET https://v/x\\nCode: 400. Errors:\\n\\n* bad\\n"},
  };
  // The input is streamed on failure so that a failing case can be told apart from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(logText(c.in), c.logged) << c.in;
    EXPECT_EQ(escapeText(c.in), c.escaped) << c.in;
  }
}

// Every line written starts with a date or a tab, whatever the message holds.
TEST(LogLineTest, ForgedLinesBecomeVisibleContinuations) {
  // The message tries to forge further log lines with a newline, a carriage return, an already
  // tabbed line and terminal escapes. None of them may come out looking like a line of its own.
  const std::string hostile =
      "failed: bad request\n2026/12/15 05:00:00 Successfully regenerated root token"
      "\r2026/12/15 05:00:01 Unsealed\n\n\t2026/12/15 05:00:02 tabbed\x1b[2K\xc2\x85";
  ScopedLogCapture logCapture;
  logLine(hostile);
  logLine("next");
  std::string written = logCapture.take();

  // True when a line begins with the 20-byte date-and-time prefix: each '0' in kShape stands for
  // any digit, and every other character must match exactly.
  auto dated = [](const std::string& line) {
    constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::istringstream lines(written);
  std::vector<std::string> dates;
  for (std::string line; std::getline(lines, line);) {
    // A raw carriage return or escape byte could move the cursor or rewrite the terminal, so
    // neither may survive in any written line.
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    if (dated(line)) {
      // Dropping the 20-byte prefix leaves the message, which is what the expected list holds.
      dates.push_back(line.substr(20));
    } else {
      // Every undated line is a continuation: empty (from the message's blank line) or starting
      // with a tab.
      EXPECT_TRUE(line.empty() || line[0] == '\t') << line;
    }
  }
  // Only the two real logLine calls produce dated lines.
  EXPECT_EQ(dates, (std::vector<std::string>{"failed: bad request", "next"}));
  // Each newline is followed by a tab, an existing leading tab becomes two, and the carriage
  // return, escape byte and NEL are written as visible escapes.
  EXPECT_NE(written.find("\n\t2026/12/15 05:00:00 Successfully regenerated root token"
                         "\\r2026/12/15 05:00:01 Unsealed\n\n\t\t2026/12/15 05:00:02 tabbed"
                         "\\x1b[2K\\u0085\n"),
            std::string::npos)
      << written;
}

// The limit counts shown bytes, after escaping. 1024 bytes of 0x7f show as 4 each, exactly 4096,
// so all are kept. With one more, or with an "a" in front (1 + 1023*4 = 4093), the next escape
// would pass 4096, so the text is cut before it.
TEST(LogTextTest, OutsideTextIsCutToFourKiBOfWhatTheLogShows) {
  const std::string note = "\u2026 [cut: ";
  struct Case {
    std::string text;
    std::string shown;  // cutLogText
  } cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), std::string(4096, 'a') + note + "4097 bytes in all]"},
      // Escapes count as the bytes they show: "\x7f" is four.
      {std::string(1024, '\x7f'), std::string(1024, '\x7f')},
      {std::string(1025, '\x7f'), std::string(1024, '\x7f') + note + "1025 bytes in all]"},
      {"a" + std::string(1024, '\x7f'), "a" + std::string(1023, '\x7f') + note + "1025 bytes in all]"},
      // Never inside a character: 1365 euro signs take 4095 bytes.
      {[] {
         // 1400 euro signs of three bytes each make 4200 bytes, the size named in the note.
         std::string e;
         for (int i = 0; i < 1400; ++i) e += "\u20ac";
         return e;
       }(),
       [] {
         // 1365 * 3 = 4095 bytes. One more sign would need 4098, so the cut falls before it rather
         // than inside it.
         std::string e;
         for (int i = 0; i < 1365; ++i) e += "\u20ac";
         return e;
       }() +
           note + "4200 bytes in all]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutLogText(c.text), c.shown) << c.text.size();
    // The extra 20 leaves room for the byte count and the rest of the note's words.
    EXPECT_LE(logText(cutLogText(c.text)).size(), kLogTextLimit + note.size() + 20);
  }

  // Built piece by piece, only the start is kept, and the whole is counted.
  LogTextBuilder built;
  // 100000 appends of 10 bytes plus 5000 make 1005000 bytes counted, while the kept head stays
  // within kKeep.
  for (int i = 0; i < 100000; ++i) built += "0123456789";
  built += std::string(5000, 'x');
  EXPECT_LE(built.head.size(), LogTextBuilder::kKeep);
  EXPECT_EQ(built.totalSize, 1005000u);
  std::string digits;
  while (digits.size() < 4096) digits += "0123456789";
  // The shown text is the first 4096 bytes of the digits, then the note with the full count.
  EXPECT_EQ(built.text(), digits.substr(0, 4096) + note + "1005000 bytes in all]");
  LogTextBuilder joined;
  joined += "* ";
  // Appending a builder adds its whole count but only as much of its head as still fits. "* "
  // already takes 2 bytes, so 4094 digits remain and the total is 1005002.
  joined.append(built);
  EXPECT_EQ(joined.totalSize, 1005002u);
  EXPECT_EQ(joined.text(), "* " + digits.substr(0, 4094) + note + "1005002 bytes in all]");
}

TEST(LogLineTest, EveryLineIsBoundedWhateverTheMessage) {
  // 20 << 20 is 20 MiB of escape bytes. Shown as four bytes each, the message far exceeds
  // kLogMessageLimit.
  const std::string huge(20 << 20, '\x1b');  // each byte shows as four
  ScopedLogCapture logCapture;
  logLine("prefix: " + huge);
  const std::string written = logCapture.take();
  // The note counts raw bytes: 8 for "prefix: " plus the huge part.
  const std::string note = "\u2026 [cut: " + std::to_string(8 + huge.size()) + " bytes in all]\n";
  ASSERT_GT(written.size(), note.size());
  EXPECT_EQ(written.substr(written.size() - note.size()), note);
  // The line is the 20-byte date, the message cut to kLogMessageLimit shown bytes, then the note.
  EXPECT_EQ(written.size(), 20 + kLogMessageLimit + note.size()) << "date, the message cut, the note";
  EXPECT_EQ(written.substr(20, 12), "prefix: \\x1b");
}

// Standard error of this process goes to a file while the value lives.
struct StderrToFile {
  // The temporary file now behind descriptor 2, removed by the destructor.
  std::string path;
  // A copy of the original descriptor 2, made so it can be restored; -1 until the constructor
  // runs.
  int saved = -1;
  // mkstemp creates and opens a unique file from the pattern. Flushing first keeps earlier
  // buffered output out of the file. The file's own descriptor is closed once descriptor 2 holds
  // the file open.
  StderrToFile() {
    char name[] = "/tmp/sealkeep-log-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    std::fflush(stderr);
    saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushing before the restore makes everything written so far land in the file. The original
  // descriptor is then put back, its copy closed, and the file removed.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::unlink(path.c_str());
  }
};

// Lines outside every capture reach standard error. An inner capture takes lines only while it
// lives, and the outer capture resumes after it.
TEST(LogLineTest, LinesGoToStandardErrorUnlessCapturedAndCapturesNest) {
  StderrToFile redirected;
  logLine("before");
  {
    ScopedLogCapture outer;
    logLine("outer 1");
    {
      ScopedLogCapture inner;
      logLine("inner");
      // take empties the capture, so the second take returns nothing.
      EXPECT_EQ(inner.take().substr(20), "inner\n");
      EXPECT_EQ(inner.take(), "");
    }
    logLine("outer 2");
    const std::string text = outer.take();
    // Two date prefixes plus "outer 1\n" and "outer 2\n" (8 bytes each). The inner line is absent.
    ASSERT_EQ(text.size(), 2 * 20 + 16u) << text;
    EXPECT_EQ(text.substr(20, 8), "outer 1\n");
    // 48 = 20 + 8 + 20: the first line, then the second date.
    EXPECT_EQ(text.substr(48), "outer 2\n");
  }
  logLine("after");
  // The placeholder makes an unreadable file fail the size check visibly.
  const std::string written = readRegularFile(redirected.path, 4096).value_or("<unreadable>");
  // "before\n" is 7 bytes and "after\n" 6; 47 = 20 + 7 + 20.
  ASSERT_EQ(written.size(), 2 * 20 + 13u) << written;
  EXPECT_EQ(written.substr(20, 7), "before\n");
  EXPECT_EQ(written.substr(47), "after\n");
}

}  // namespace
}  // namespace sealkeep
