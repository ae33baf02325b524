// SPDX-License-Identifier: Apache-2.0
#include "platform/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace plovex {
namespace {

// Compares the escaper's exact output, quotes included: a table of texts goes through both control
// styles, then a text is appended to a string already begun.
TEST(JsonStringTest, QuotesBackslashesAndControlsAreEscapedInEitherStyle) {
  // The NUL row passes its length, 9, because a std::string built from the bare literal would end
  // at "nul".
  const struct {
    std::string text;
    std::string shortEscapes;
    std::string codesOnly;
  } CASES[] = {
      {"", R"("")", R"("")"},
      {"pending_calls", R"("pending_calls")", R"("pending_calls")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"line\nend\ttab", R"("line\nend\ttab")", R"("line\u000aend\u0009tab")"},
      {"ret\r", R"("ret\u000d")", R"("ret\u000d")"},
      {std::string("nul\0bell\a", 9), R"("nul\u0000bell\u0007")", R"("nul\u0000bell\u0007")"},
      {"esc\x1b[0m del\x7f", R"("esc\u001b[0m del\u007f")", R"("esc\u001b[0m del\u007f")"},
      // Bytes past ASCII are the caller's UTF-8, kept as they are.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : CASES) {
    // The expected text is streamed so that a failure points to its row.
    EXPECT_EQ(c.shortEscapes, jsonString(c.text, JsonControls::SHORT_ESCAPES)) << c.shortEscapes;
    EXPECT_EQ(c.codesOnly, jsonString(c.text, JsonControls::CODES_ONLY)) << c.codesOnly;
  }
}

TEST(JsonStringTest, AppendingKeepsWhatWasThere) {
  std::string out = "{\"name\":";
  // The opening quote must land right after the colon, with the key untouched.
  appendJsonString(out, "x\n", JsonControls::CODES_ONLY);
  EXPECT_EQ(R"({"name":"x\u000a")", out);
}

}  // namespace
}  // namespace plovex
