// SPDX-License-Identifier: Apache-2.0
#include "commands/display.h"

#include <gtest/gtest.h>

#include <string>

namespace plovex {
namespace {

struct NarrowCase {
  const char* what;
  std::u16string input;
  std::string shown;
};

// The zero-unit case passes its length, 6, because a string built from the literal alone would end
// at the \0. Its units a, 0, E9, E9, b, E9 append a, nothing, nothing, nothing, b and b again,
// which gives abb.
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
};

TEST(NarrowToAsciiTest, RendersEachUnitAsAtMostOneByte) {
  for (const NarrowCase& c : NARROW_CASES) {
    String8 shown = narrowToAscii(String16(c.input));
    EXPECT_EQ(c.shown, std::string(shown.view())) << c.what;
    EXPECT_EQ(std::string::npos, std::string(shown.view()).find('\0')) << c.what;
  }
}

// The first call ends with c as its remembered byte. If that byte outlived the call, the lone E9
// unit would come out as c instead of nothing.
TEST(NarrowToAsciiTest, CarriesNothingOverBetweenCalls) {
  narrowToAscii(String16(u"abc"));
  EXPECT_EQ("", std::string(narrowToAscii(String16(u"\u00E9")).view()));
}

}  // namespace
}  // namespace plovex
