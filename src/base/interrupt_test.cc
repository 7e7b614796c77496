#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "base/log.h"

namespace sealkeep {
namespace {

// The handler's own calendar against the C library's, across the edges
// where such arithmetic goes wrong: before 1970, leap days, century years.
TEST(InterruptLogTime, MatchesTheCalendar) {
  for (long seconds :
       {0L, -1L, -86400L * 365 - 7, 951782400L /* 2000-02-29 */, 951868799L, 4107542400L /* 2100-03-01 */, 1798761599L,
        1766000000L, 253402300799L /* 9999-12-31 23:59:59 */}) {
    SCOPED_TRACE(seconds);
    const std::time_t t = seconds;
    std::tm utc{};
    ASSERT_NE(::gmtime_r(&t, &utc), nullptr);
    char expected[40];
    std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S ", &utc);
    EXPECT_EQ(logTimeOf(seconds), expected);
  }
}

using InterruptDeathTest = ::testing::Test;

// Outside a hold a signal ends the run at once: its line, and 128 + the
// signal as the status.
TEST_F(InterruptDeathTest, ASignalEndsTheRunWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          installInterruptHandlers();
          std::raise(signal);
          logLine("still running");
          std::exit(0);
        },
        ::testing::ExitedWithCode(128 + signal),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Interrupted by " + std::string(signalName(signal)) +
            ": stopping the run[^\n]*\n$");
  }
}

// Inside a hold the signal waits: the work goes on to its end, then the
// release line names what is done and the status is still the signal's.
TEST_F(InterruptDeathTest, AHeldSignalEndsTheRunOnlyAtTheRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        InterruptHold hold;
        std::raise(SIGTERM);
        std::raise(SIGINT);  // the first one noted is the one that counts
        logLine("the keys are on disk");
        hold.release("Interrupted after the keys were stored");
        logLine("never written");
        std::exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM),
      "the keys are on disk\n[0-9/: ]+Interrupted after the keys were stored \\(SIGTERM\\)\n$");

  // A hold dropped on a way out still ends the run when a signal came.
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        {
          InterruptHold hold;
          std::raise(SIGHUP);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGHUP), "\\(SIGHUP\\)\n$");
}

TEST_F(InterruptDeathTest, AHoldWithoutASignalChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        {
          InterruptHold hold;
          hold.release("not written");
        }
        logLine("went on");
        // After the hold, signals end the run again.
        std::raise(SIGTERM);
        std::exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "went on\n[0-9/: ]+Interrupted by SIGTERM");
}

}  // namespace
}  // namespace sealkeep
