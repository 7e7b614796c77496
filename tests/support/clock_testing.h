#pragma once

// A clock for tests of bounded waits: time moves only when the code under
// test pauses, or when the test (or a server model answering a request)
// moves it, so a wait of 30 s takes no time and its length is exact.

#include <chrono>
#include <memory>

#include "base/wait_clock.h"

namespace sealkeep::testing {

class FakeWaitClock {
 public:
  FakeWaitClock() : now_(std::make_shared<Time>()), installed_(clockOf(now_)) {}

  // The time that passed since this clock was installed.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*now_ - Time{});
  }
  // Moves the time on, as a request that takes `span` to get its answer does.
  void advance(std::chrono::milliseconds span) { *now_ += span; }

 private:
  using Time = std::chrono::steady_clock::time_point;

  static WaitClock clockOf(const std::shared_ptr<Time>& now) {
    return WaitClock{.now = [now] { return *now; }, .sleep = [now](std::chrono::milliseconds span) { *now += span; }};
  }

  std::shared_ptr<Time> now_;
  ScopedWaitClock installed_;
};

}  // namespace sealkeep::testing
