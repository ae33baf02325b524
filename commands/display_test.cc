// SPDX-License-Identifier: Apache-2.0
#include "commands/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plovex {
namespace {

// Keeps every piece written, separately.
class Pieces : public TextOutput {
 public:
  void write(const char* text, size_t length) override { pieces.emplace_back(text, length); }
  std::vector<std::string> pieces;
};

std::string narrowed(const std::u16string& input) {
  Pieces out;
  writeNarrowed(out, String16(input));
  EXPECT_LE(out.pieces.size(), 1u) << "one piece at most";
  return out.pieces.empty() ? std::string() : out.pieces[0];
}

struct NarrowCase {
  const char* what;
  std::u16string input;
  std::string shown;
};

const NarrowCase NARROW_CASES[] = {
    {"ASCII is kept", u"media.player", "media.player"},
    {"empty stays empty", u"", ""},
    {"a unit above 0x7F repeats the last ASCII byte", u"Gr\u00FC\u00DFe", "Grrre"},
    {"a surrogate pair repeats it twice", u"x\U0001F600y", "xxxy"},
    {"a zero unit vanishes, and so do the units above 0x7F after it",
     std::u16string(u"a\0\u00E9\u00E9b\u00E9", 6), "abb"},
    {"a unit above 0x7F before any ASCII appends nothing", u"\u00E9\u4E2Dab", "ab"},
    {"only units above 0x7F give nothing", u"\u00E9\u4E2D", ""},
    {"0x7F itself is ASCII", u"\u007F\u0080", "\x7F\x7F"},
    // Plain ASCII goes four units a step: what follows such a step still sees its last byte.
    {"a unit above 0x7F after a run of ASCII repeats the run's last byte",
     u"abcdefgh\u00E9ij\u4E2D", "abcdefghhijj"},
    {"a zero unit after a run of ASCII vanishes, and so does what it silences",
     std::u16string(u"abcd\0\u00E9efgh", 10), "abcdefgh"},
    {"plain ASCII not a multiple of four units long", u"abcdefghijklmnopq", "abcdefghijklmnopq"},
};

TEST(NarrowToAsciiTest, RendersEachUnitAsAtMostOneByte) {
  for (const NarrowCase& c : NARROW_CASES) {
    std::string shown = narrowed(c.input);
    EXPECT_EQ(c.shown, shown) << c.what;
    EXPECT_EQ(std::string::npos, shown.find('\0')) << c.what;
  }
}

TEST(NarrowToAsciiTest, CarriesNothingOverBetweenCalls) {
  EXPECT_EQ("abc", narrowed(u"abc"));
  EXPECT_EQ("", narrowed(u"\u00E9"));
  EXPECT_EQ("x", narrowed(u"x"));  // shorter than what the buffer held before
}

}  // namespace
}  // namespace plovex
