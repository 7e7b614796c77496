#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace sealkeep {

// The clock and the pause behind every bounded wait of a run (an unsealed
// node becoming active, a node joining its cluster), so that a test can put
// in a clock of its own and walk through a wait of 30 s at once.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// A bound of a wait as a log line gives it, in whole seconds: "30 s".
std::string secondsText(std::chrono::milliseconds span);

// The steady clock and std::this_thread::sleep_for.
WaitClock realWaitClock();

// The clock in use: the real one unless a ScopedWaitClock replaced it.
const WaitClock& waitClock();

// For tests: `replacement` is the clock in use while this value lives. Not
// meant for several threads at once.
struct ScopedWaitClock {
  explicit ScopedWaitClock(WaitClock replacement);
  ~ScopedWaitClock();
  ScopedWaitClock(const ScopedWaitClock&) = delete;
  ScopedWaitClock& operator=(const ScopedWaitClock&) = delete;

  WaitClock previous;
};

}  // namespace sealkeep
