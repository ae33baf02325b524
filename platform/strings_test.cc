// SPDX-License-Identifier: Apache-2.0
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace plovex {
namespace {

// Exercises String16's conversions from two tables and String8's appending with direct calls. The
// decoding table serves twice: one test compares the decoded units, another encodes them again and
// expects the original bytes. A decoding row added with valid input is therefore also a round-trip
// check.
constexpr char16_t BAD = 0xFFFD;

struct DecodeCase {
  const char* name;
  // A std::string can carry a NUL, but one built from a bare literal ends at the first NUL, so
  // such a row must give its length.
  std::string utf8;
  std::u16string units;
};

// Expected units follow from the UTF-8 rules: shortest forms only, no encoded surrogates, no
// value past U+10FFFF, and one U+FFFD for every byte that is not part of a valid sequence.
const DecodeCase DECODE_CASES[] = {
    {"empty", "", u""},
    {"ascii", "echo 7", u"echo 7"},
    {"two bytes", "\xC3\xA9", {0x00E9}},
    {"two bytes, lowest", "\xC2\x80", {0x0080}},
    {"two bytes, highest", "\xDF\xBF", {0x07FF}},
    {"three bytes", "\xE2\x82\xAC", {0x20AC}},
    {"three bytes, lowest", "\xE0\xA0\x80", {0x0800}},
    {"three bytes, below the surrogates", "\xED\x9F\xBF", {0xD7FF}},
    {"three bytes, above the surrogates", "\xEE\x80\x80", {0xE000}},
    {"three bytes, highest", "\xEF\xBF\xBF", {0xFFFF}},
    {"four bytes to a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    {"four bytes, lowest", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
    {"four bytes, highest", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'z'}},
    {"lone continuation", "a\x80z", {u'a', BAD, u'z'}},
    {"continuations only", "\x80\xBF", {BAD, BAD}},
    {"lead without continuation", "\xC3z", {BAD, u'z'}},
    {"truncated two-byte at end", "a\xC3", {u'a', BAD}},
    {"truncated three-byte at end", "\xE2\x82", {BAD, BAD}},
    {"truncated three-byte before ascii", "\xE2\x82z", {BAD, BAD, u'z'}},
    {"truncated four-byte at end", "\xF0\x9F\x98", {BAD, BAD, BAD}},
    {"truncated then valid", "\xF0\x9F\xC3\xA9", {BAD, BAD, 0xE9}},
    {"overlong two-byte C0", "\xC0\x80", {BAD, BAD}},
    {"overlong two-byte C1", "\xC1\xBF", {BAD, BAD}},
    {"overlong three-byte", "\xE0\x9F\xBF", {BAD, BAD, BAD}},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", {BAD, BAD, BAD, BAD}},
    {"encoded high surrogate", "\xED\xA0\x80", {BAD, BAD, BAD}},
    {"encoded low surrogate", "\xED\xBF\xBF", {BAD, BAD, BAD}},
    {"past U+10FFFF", "\xF4\x90\x80\x80", {BAD, BAD, BAD, BAD}},
    {"lead F5", "\xF5\x80\x80\x80", {BAD, BAD, BAD, BAD}},
    {"bytes FE FF", "\xFE\xFF", {BAD, BAD}},
    {"NUL kept with a length", std::string("a\0b", 3), {u'a', 0, u'b'}},
};

TEST(String16Test, DecodesUtf8) {
  for (const DecodeCase& row : DECODE_CASES) {
    String16 text(row.utf8.data(), row.utf8.size());
    EXPECT_EQ(row.units, text.units()) << row.name;
    // Size counts UTF-16 units, not bytes or characters: F0 9F 98 80 is four bytes but gives 2.
    EXPECT_EQ(row.units.size(), text.size()) << row.name;
    EXPECT_EQ(0, text.c_str()[text.size()]) << row.name;
  }
}

TEST(String16Test, TerminatedConstructorStopsAtNulAndAcceptsNull) {
  // The literal goes on after its NUL, but strlen stops there and only two bytes are decoded.
  EXPECT_EQ(u"ab", String16("ab\0cd").units());
  // C3 A9 decodes to E9; the last C3 needs a second byte that is not there, so it becomes U+FFFD.
  EXPECT_EQ(std::u16string({0xE9, BAD}), String16("\xC3\xA9\xC3").units());
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
  // With two arguments a bare nullptr would fit both the char and the char16_t constructor; the
  // cast selects the UTF-8 one, which checks for null.
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr), 0).empty());
}

struct EncodeCase {
  const char* name;
  std::u16string units;
  std::string utf8;
};

// In the surrogate pair row, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
// Reversed, neither unit starts a pair, so each becomes its own U+FFFD. The split literal keeps
// the letter a from being read as another hex digit of the escape before it.
const EncodeCase ENCODE_CASES[] = {
    {"ascii", u"plovex", "plovex"},
    {"two and three bytes", {0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
    {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    {"lone high surrogate",
     {0xD83D, u'a'},
     "\xEF\xBF\xBD"
     "a"},
    {"high surrogate at end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
    {"lone low surrogate", {0xDE00}, "\xEF\xBF\xBD"},
    {"pair reversed", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"NUL unit", {u'a', 0, u'b'}, std::string("a\0b", 3)},
};

TEST(String16Test, EncodesUtf8) {
  for (const EncodeCase& row : ENCODE_CASES) {
    EXPECT_EQ(row.utf8, String16(row.units).toUtf8()) << row.name;
  }
}

TEST(String16Test, ValidUtf8SurvivesARoundTrip) {
  for (const DecodeCase& row : DECODE_CASES) {
    String16 decoded(row.utf8.data(), row.utf8.size());
    // Replaced bytes cannot come back: a lone 80 decodes to U+FFFD, which encodes as EF BF BD. A
    // valid row containing U+FFFD itself would be skipped too.
    if (decoded.units().find(BAD) != std::u16string::npos) continue;
    EXPECT_EQ(row.utf8, decoded.toUtf8()) << row.name;
  }
}

TEST(String8Test, AppendAddsBytesAsTheyAre) {
  String8 text("ab");
  text.append(nullptr);
  text.append("");
  text.append("\xC3\xA9");
  // The explicit length carries the NUL across, bringing the total to 2 + 2 + 3 = 7 bytes.
  text.append("x\0y", 3);
  EXPECT_EQ(std::string_view("ab\xC3\xA9x\0y", 7), text.view());
  EXPECT_EQ(7u, text.length());
  EXPECT_EQ(0, text.c_str()[7]);
  EXPECT_EQ(0u, String8(nullptr).length());
}

}  // namespace
}  // namespace plovex
