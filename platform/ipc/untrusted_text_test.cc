// SPDX-License-Identifier: Apache-2.0
#include "platform/ipc/untrusted_text.h"

#include <gtest/gtest.h>

namespace plovex::wire {
namespace {

// One row of the table below: the input, its byte limit and the exact output.
struct EscapeCase {
  const char* what;
  // A view rather than a C string, so that a row can hold a NUL byte by giving its length, as the
  // 14-byte row does.
  std::string_view text;
  // Counts input bytes before escaping; SIZE_MAX means no cut.
  size_t most;
  const char* shown;
};

// Every character that ends or turns a line, whatever its class, and the cut in bytes.
const EscapeCase CASES[] = {
    {"plain text and letters pass", "echo.svc-1 \xc3\xa9\xe2\x82\xac", SIZE_MAX,
     "echo.svc-1 \xc3\xa9\xe2\x82\xac"},
    {"C0, DEL, backslash, quote", std::string_view("a\nb\r\t\x1b[31m\x7f\0\\\"", 14), SIZE_MAX,
     R"(a\nb\r\t\x1b[31m\x7f\x00\\\")"},
    {"C1: next line, CSI", "\xc2\x85x\xc2\x9b" "2J", SIZE_MAX, R"(\u0085x\u009b2J)"},
    {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", SIZE_MAX,
     R"(a\u2028b\u2029c)"},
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
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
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
    EXPECT_EQ(isUnsafeCodePoint(c) || c == '\\' || c == '"', shown != text) << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace plovex::wire
