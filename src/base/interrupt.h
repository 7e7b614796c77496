#pragma once

#include <string>
#include <string_view>

namespace sealkeep {

// The signals that ask a run to stop: Ctrl-C (SIGINT), a pod deleted or a
// unit stopped (SIGTERM), a closed terminal (SIGHUP), Ctrl-\ (SIGQUIT).
// A process that runs as PID 1 in a container would otherwise ignore them.

// From now on each of them ends the process promptly: one log line naming
// the signal, then exit status 128 + the signal. Nothing is cleaned up,
// exactly as a kill would leave it; every step of a run is safe to be cut
// short there, except the stretch an InterruptHold covers.
void installInterruptHandlers();

// While a hold lives, those signals are noted instead of acted on: the
// stretch between a request whose answer exists only once (the keys of an
// init) and the moment that answer is on disk must not be cut. The first
// signal that came meanwhile ends the process when the hold is released,
// with the line the releaser gives. Holds do not nest.
struct InterruptHold {
  InterruptHold();
  // Released without a line of the holder's: a noted signal still ends the
  // process, with the plain line.
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  // Ends the hold now. When a signal came meanwhile the process ends:
  // `line`, then " (" and the signal's name and ")", is logged and the
  // status is 128 + the signal.
  void release(std::string_view line);

 private:
  bool held_ = true;
};

// "YYYY/MM/DD HH:MM:SS " for `localSeconds` (seconds since the epoch with
// the local offset added), as the log writes it, made without the C
// library's time functions: the signal handler's line uses it.
std::string logTimeOf(long localSeconds);

// The conventional name of a signal ("SIGTERM"), or "signal N".
std::string_view signalName(int signal);

}  // namespace sealkeep
