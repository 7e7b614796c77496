/*
 * Holds the process-wide clock used for bounded waits and lets tests swap it for a scope.
 */
#include "base/wait_clock.h"

#include <thread>
#include <utility>

namespace sealkeep {
namespace {

WaitClock& current() {
  // A function-local static, set to the real clock on first use.
  static WaitClock inUse = realWaitClock();
  return inUse;
}

}  // namespace

std::string secondsText(std::chrono::milliseconds span) {
  // duration_cast truncates, so 1999 ms shows as "1 s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

WaitClock realWaitClock() {
  return WaitClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); },
  };
}

const WaitClock& waitClock() { return current(); }

// exchange installs the replacement and keeps the old clock for the destructor to put back, so
// nested replacements unwind in reverse order.
ScopedWaitClock::ScopedWaitClock(WaitClock replacement) : previous(std::exchange(current(), std::move(replacement))) {}

ScopedWaitClock::~ScopedWaitClock() { current() = std::move(previous); }

}  // namespace sealkeep
