// SPDX-License-Identifier: Apache-2.0
#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace plovex {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(DeadlineTest, NoDeadlineWaitsForeverAndAPassedOneNotAtAll) {
  EXPECT_EQ(-1, pollTimeoutMs(NO_DEADLINE));
  EXPECT_EQ(0, pollTimeoutMs(Clock::now()));
  EXPECT_EQ(0, pollTimeoutMs(Clock::now() - milliseconds(5)));
  EXPECT_EQ(INT_MAX, pollTimeoutMs(Clock::now() + std::chrono::hours(24 * 365 * 100)));
}

TEST(DeadlineTest, AWaitOfTheTimeoutNeverEndsBeforeTheDeadline) {
  // Fractions of a millisecond left are rounded up, never down to an early wake-up (or to 0,
  // which would be a poll that returns at once with time still to go).
  for (microseconds left : {microseconds(1), microseconds(999), microseconds(1001),
                            microseconds(1500), microseconds(25'000'300)}) {
    const Deadline deadline = Clock::now() + left;
    const int timeout = pollTimeoutMs(deadline);
    EXPECT_GE(Clock::now() + milliseconds(timeout), deadline) << left.count() << " us";
    EXPECT_LE(milliseconds(timeout), std::chrono::ceil<milliseconds>(left)) << left.count();
  }
}

}  // namespace
}  // namespace plovex
