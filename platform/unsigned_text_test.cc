// SPDX-License-Identifier: Apache-2.0
#include "platform/unsigned_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace plovex {
namespace {

// Runs a table of inputs through parseUnsigned and checks both the returned flag and what value
// holds afterwards: at the limit, one past it, and for malformed text.
TEST(UnsignedTextTest, ReadsDigitsUpToTheLimitAndNothingElse) {
  struct Case {
    std::string_view text;
    uint64_t most;
    unsigned base;
    bool ok;
    uint64_t value;
  };
  // In rows with ok false the last column is never compared, so its 0 is only filler.
  const Case cases[] = {
      {"0", 10, 10, true, 0},
      {"10", 10, 10, true, 10},
      {"11", 10, 10, false, 0},
      {"0007", 10, 10, true, 7},
      {"2147483647", 2147483647, 10, true, 2147483647},
      {"2147483648", 2147483647, 10, false, 0},
      {"18446744073709551615", UINT64_MAX, 10, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, 10, false, 0},
      {"", 10, 10, false, 0},
      {"-1", 10, 10, false, 0},
      {"+1", 10, 10, false, 0},
      {" 1", 10, 10, false, 0},
      {"1 ", 10, 10, false, 0},
      {"1a", 100, 10, false, 0},
      {"ff", 255, 16, true, 255},
      {"FF", 255, 16, true, 255},
      {"100", 255, 16, false, 0},
      {"0x1", 255, 16, false, 0},
      {"g", 255, 16, false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a failed parse that wrote anything else to value, even 0, fails the
    // second check.
    uint64_t value = 12345;
    EXPECT_EQ(c.ok, parseUnsigned(c.text, c.most, value, c.base)) << c.text;
    EXPECT_EQ(c.ok ? c.value : 12345u, value) << c.text;
  }
}

}  // namespace
}  // namespace plovex
