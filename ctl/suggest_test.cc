// SPDX-License-Identifier: Apache-2.0
#include "ctl/suggest.h"

#include <gtest/gtest.h>

namespace plovex::ctl {
namespace {

TEST(SuggestTest, OffersTheOneCloseCandidate) {
  const std::vector<std::string> verbs = {"list", "describe", "call", "wait", "check"};
  const struct {
    const char* word;
    const char* expected;
  } CASES[] = {
      {"lsit", "list"},  // two neighbours swapped
      {"lis", "list"},   // one left out
      {"descirbe", "describe"},
      {"calll", "call"},
      {"chek", "check"},
      {"x", ""},           // too short to guess from
      {"ls", ""},          // two edits of a two-letter word
      {"frobnicate", ""},  // nothing near
      {"list", ""},        // a word is not its own suggestion
  };
  for (const auto& row : CASES) EXPECT_EQ(row.expected, closestWord(row.word, verbs)) << row.word;
}

TEST(SuggestTest, NoGuessBetweenTwoEquallyClose) {
  EXPECT_EQ("", closestWord("cat", {"car", "cab"}));
  EXPECT_EQ(" (did you mean add?)", didYouMean("ad", {"add", "multiply"}));
  EXPECT_EQ("", didYouMean("zz", {"add", "multiply"}));
}

}  // namespace
}  // namespace plovex::ctl
