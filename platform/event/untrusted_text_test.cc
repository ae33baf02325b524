// SPDX-License-Identifier: Apache-2.0
#include "platform/event/untrusted_text.h"

#include <gtest/gtest.h>

namespace plovex {
namespace {

// Compares what escapeUntrusted() and escapeForLog() show with the exact text expected. A table
// covers the classes of characters and the cut, a sweep over code points holds the escaper to
// isUnsafeCodePoint(), and the last test goes through the log helpers with UTF-8 and UTF-16 input.
// Limits count bytes of input before escaping, so the shown text may be longer than the limit.
struct EscapeCase {
  const char* what;
  // A view with its own length, because one case has a 0 byte in the middle.
  std::string_view text;
  // SIZE_MAX stands for no cut. With a limit of 4, "ab" and a three-byte character would need 5
  // bytes, so the character goes and "ab..." is left.
  size_t most;
  const char* shown;
};

// Every character that ends or turns a line, whatever its class, and the cut in bytes.
const EscapeCase CASES[] = {
    {"plain text and letters pass", "echo.svc-1 \xc3\xa9\xe2\x82\xac", SIZE_MAX,
     "echo.svc-1 \xc3\xa9\xe2\x82\xac"},
    {"C0, DEL, backslash, quote", std::string_view("a\nb\r\t\x1b[31m\x7f\0\\\"", 14), SIZE_MAX,
     R"(a\nb\r\t\x1b[31m\x7f\x00\\\")"},
    {"C1: next line, CSI",
     "\xc2\x85x\xc2\x9b"
     "2J",
     SIZE_MAX, R"(\u0085x\u009b2J)"},
    {"line and paragraph separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9"
     "c",
     SIZE_MAX, R"(a\u2028b\u2029c)"},
    {"marks and the Arabic letter mark", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", SIZE_MAX,
     R"(\u200e\u200f\u061c)"},
    {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
     SIZE_MAX, R"(\u202a\u202b\u202c\u202d\u202e)"},
    {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", SIZE_MAX,
     R"(\u2066\u2067\u2068\u2069)"},
    {"byte order mark, annotation", "\xef\xbb\xbf\xef\xbf\xb9", SIZE_MAX, R"(\ufeff\ufff9)"},
    {"not UTF-8: stray, overlong, surrogate, cut short", "\xff\xc0\xaf\xed\xa0\x80\xe2\x80",
     SIZE_MAX, R"(\xff\xc0\xaf\xed\xa0\x80\xe2\x80)"},
    {"a character past the end of the cut is left out whole", "ab\xe2\x80\xae", 4, "ab..."},
    {"the cut counts input bytes", "abcdef", 3, "abc..."},
    {"nothing cut, no mark", "ab", 2, "ab"},
    {"four-byte characters pass", "\xf0\x9f\x98\x80", SIZE_MAX, "\xf0\x9f\x98\x80"},
};

TEST(UntrustedTextTest, EscapesEveryLineBreakingOrTurningCharacterAndCutsInBytes) {
  for (const EscapeCase& c : CASES) {
    EXPECT_EQ(c.shown, escapeUntrusted(c.text, c.most)) << c.what;
  }
}

TEST(UntrustedTextTest, NoEscapedTextHoldsAByteThatTurnsOrBreaksALine) {
  // Every code point up to U+FFFF and a few beyond: what is unsafe never passes raw.
  for (char32_t c = 1; c < 0x30000; c = c < 0x10000 ? c + 1 : c + 97) {
    // Surrogates have no valid UTF-8 form: their bytes would be escaped one by one although
    // isUnsafeCodePoint() is false for them, and the comparison below would fail.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For example U+202E gives 0xE2, 0x80, 0xAE.
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    std::string shown = escapeUntrusted(text);
    // The equality works both ways: a character that should be escaped and passes fails, and so
    // does a harmless one that is changed.
    EXPECT_EQ(isUnsafeCodePoint(c) || c == '\\' || c == '"', shown != text)
        << std::hex << static_cast<uint32_t>(c);
  }
}

// The daemon's log lines: names arrive as UTF-16 and are cut in bytes of their UTF-8 form.
TEST(UntrustedTextTest, LogTextIsEscapedAndCut) {
  EXPECT_EQ("plain.name-1 \xc3\xa9", escapeForLog(std::string_view("plain.name-1 \xc3\xa9")));
  constexpr char forged[] = "a\nplovexd: forged\r\t\x1b[31m\x7f\0\\\"";
  // The array's length less its terminator is passed, so the 0 byte inside is kept and shown as
  // \x00.
  EXPECT_EQ(R"(a\nplovexd: forged\r\t\x1b[31m\x7f\x00\\\")",
            escapeForLog(std::string_view(forged, sizeof forged - 1)));
  EXPECT_EQ(R"(\u009b2J \xff\xc3)", escapeForLog(std::string_view("\xc2\x9b"
                                                                  "2J \xff\xc3")));
  EXPECT_EQ("abc...", escapeForLog(std::string_view("abcdef"), 3));
  EXPECT_EQ("ab", escapeForLog(std::string_view("ab"), 2));
  // A limit of 3 takes four units, which splits the emoji's surrogate pair. The half lies past the
  // third byte, so it only causes the dots.
  EXPECT_EQ(R"(x\ny...)", escapeForLog(u"x\ny\U0001F600", 3));
  // A name is cut after LOG_TEXT_MOST bytes of UTF-8, not units: 53 three-byte characters.
  const std::string wide = escapeForLog(std::u16string(1000, u'\u20AC'));
  // 160 / 3 is 53 whole characters, 159 bytes; the dots add 3.
  EXPECT_EQ(53 * 3 + 3, wide.size());
  EXPECT_EQ(R"(a\u2028\u202e\u2069)", escapeForLog(u"a\u2028\u202E\u2069"));
  const std::string longLine = escapeForLog(std::u16string(100000, u'\n'));
  // A newline is one byte of input and two shown: 2 * 160 + 3 = 323.
  EXPECT_EQ(2 * LOG_TEXT_MOST + 3, longLine.size());
  // Uncut, a lone surrogate shows as U+FFFD, which passes.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  // With no limit given, the UTF-16 form must not add one to SIZE_MAX, which would wrap to 0 and
  // leave an empty prefix.
  EXPECT_EQ(
      "a\xef\xbf\xbd"
      "b",
      escapeUntrusted(std::u16string_view(lone)));
}

}  // namespace
}  // namespace plovex
