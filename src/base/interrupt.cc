/*
 * Ends the process on four stop signals with one timestamped line and status 128 + the signal.
 * Inside the handler it uses only write, clock_gettime, _exit and integer date arithmetic. The UTC
 * offset is read once at installation. InterruptHold sets a flag the handler checks: while the
 * flag is set, only the first signal is recorded, and release logs it and exits.
 */
#include "base/interrupt.h"

#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>

#include "base/log.h"

namespace sealkeep {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Both the handler and the main code use these, hence volatile sig_atomic_t. gNoted is 0 while no
// signal has come.
volatile sig_atomic_t gHeld = 0;
volatile sig_atomic_t gNoted = 0;
// The local time's offset from UTC, taken when the handlers are installed:
// the handler may not call localtime, which takes locks and reads files.
long gUtcOffset = 0;

// Appends the decimal digits of `value`, at least `width` of them.
char* putNumber(char* out, long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* putText(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

// Days to a civil date by integer arithmetic, as a signal handler must.
char* putLogTime(char* out, long local) {
  // The remainder is made non-negative. For example, -1 gives days -1 and 86399 seconds, printed
  // as 1969/12/31 23:59:59.
  long days = local / 86400;
  long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    days -= 1;
  }
  // Days are counted from 1 March of year 0, so years start in March and a leap day falls at their
  // end. Local 0 traces as: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, shiftedMonth 10,
  // month 1, day 1, giving 1970/01/01.
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long dayOfEra = days - era * 146097;
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long shiftedMonth = (5 * dayOfYear + 2) / 153;
  const long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  out = putNumber(out, year, 4);
  *out++ = '/';
  out = putNumber(out, month, 2);
  *out++ = '/';
  out = putNumber(out, day, 2);
  *out++ = ' ';
  out = putNumber(out, seconds / 3600, 2);
  *out++ = ':';
  out = putNumber(out, seconds / 60 % 60, 2);
  *out++ = ':';
  out = putNumber(out, seconds % 60, 2);
  *out++ = ' ';
  return out;
}

void onSignal(int signal) {
  if (gHeld) {
    if (!gNoted) gNoted = signal;
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The longest line is 20 + 15 + 8 + 60 = 103 bytes, well inside 160.
  char line[160];
  char* end = putLogTime(line, static_cast<long>(now.tv_sec) + gUtcOffset);
  end = putText(end, "Interrupted by ");
  end = putText(end, signalName(signal));
  end = putText(end, ": stopping the run; the next run takes up from what it left\n");
  const ssize_t written = ::write(STDERR_FILENO, line, static_cast<size_t>(end - line));
  (void)written;
  ::_exit(128 + signal);
}

long localUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

std::string logTimeOf(long localSeconds) {
  char text[32];
  char* end = putLogTime(text, localSeconds);
  return {text, end};
}

void installInterruptHandlers() {
  gUtcOffset = localUtcOffset();
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  // While the handler runs, the other stop signals are blocked, so a second signal cannot cut its
  // line in two.
  for (int signal : kSignals) ::sigaddset(&action.sa_mask, signal);
  // A request waiting on the server is simply taken up again.
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

InterruptHold::InterruptHold() {
  // gNoted is cleared before gHeld is set, so a signal noted after the hold begins is never
  // erased.
  gNoted = 0;
  gHeld = 1;
}

InterruptHold::~InterruptHold() {
  if (held_) release("Interrupted while the run could not stop: stopping it now");
}

void InterruptHold::release(std::string_view line) {
  if (!held_) return;
  held_ = false;
  gHeld = 0;
  const int noted = gNoted;
  if (noted == 0) return;
  logLine(std::string(line) + " (" + std::string(signalName(noted)) + ")");
  ::_exit(128 + noted);
}

}  // namespace sealkeep
