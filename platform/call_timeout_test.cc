// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <climits>

#include "platform/binder.h"
#include "platform/call_timeout.h"

namespace plovex {
namespace {

struct TimeoutCase {
  const char* text;
  bool accepted;
  int ms;  // when accepted
};

// 2147483647 and 2147483648 sit on either side of the accepted limit; the twenty-digit row also
// overflows 64 bits, so wrapping around must not make it pass.
const TimeoutCase TIMEOUT_CASES[] = {
    {"25000", true, 25000},
    {"0", true, 0},
    {"1", true, 1},
    {"007", true, 7},
    {"2147483647", true, INT_MAX},
    {"2147483648", false, 0},
    {"99999999999999999999", false, 0},
    {"-1", false, 0},
    {"-0", false, 0},
    {"+5", false, 0},
    {" 5", false, 0},
    {"5 ", false, 0},
    {"5ms", false, 0},
    {"1.5", false, 0},
    {"0x10", false, 0},
    {"", false, 0},
    {"soon", false, 0},
    {nullptr, false, 0},
};

TEST(CallTimeoutTest, OnlyAPlainDecimalNumberInRangeIsTaken) {
  for (const TimeoutCase& row : TIMEOUT_CASES) {
    SCOPED_TRACE(row.text != nullptr ? row.text : "(unset)");
    // No accepted text yields -7, so a write made before a refusal would show.
    int ms = -7;
    EXPECT_EQ(row.accepted, parseCallTimeout(row.text, ms));
    EXPECT_EQ(row.accepted ? row.ms : -7, ms);  // untouched when refused
  }
}

TEST(CallTimeoutTest, ScopesNestAndRestoreTheProcessTimeout) {
  // Read rather than taken as DEFAULT_CALL_TIMEOUT_MS, because the environment may set another
  // value.
  const int process = processCallTimeout();
  {
    CallTimeoutScope outer(300);
    EXPECT_EQ(300, currentCallTimeout());
    {
      // Zero has to count as a set value, not as the absence of a scope.
      CallTimeoutScope inner(0);
      EXPECT_EQ(0, currentCallTimeout());
      CallTimeoutScope back(-1);  // negative: the process's again
      EXPECT_EQ(process, currentCallTimeout());
    }
    // `back` ends first and restores 0, then `inner` restores 300.
    EXPECT_EQ(300, currentCallTimeout());
  }
  EXPECT_EQ(process, currentCallTimeout());
}

}  // namespace
}  // namespace plovex
