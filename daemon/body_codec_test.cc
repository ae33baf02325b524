// SPDX-License-Identifier: Apache-2.0
#include "daemon/body_codec.h"

#include <gtest/gtest.h>

#include "daemon/log_text.h"
#include "platform/ipc/frame.h"

namespace plovex::daemon {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BodyCodecTest, StringsRoundTripWithTheParcelLayout) {
  BodyWriter writer;
  writer.writeString16(u"hi");
  writer.writeInt32(-5);
  writer.writeString16(u"");
  writer.writeRecord(ObjectRecord{ObjectRecord::LOCAL, 0, 9});
  // "hi": length 2, 'h' 'i', a 0 unit, no padding needed (4 + 6 -> 12 with 2 bytes of pad).
  const Bytes expectedStart = {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF,
                               0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(writer.data().size(), expectedStart.size());
  EXPECT_EQ(expectedStart, Bytes(writer.data().begin(), writer.data().begin() + 24));
  EXPECT_EQ(std::vector<uint32_t>{24}, writer.offsets());
  EXPECT_EQ(encodedString16Size(u"hi"), 12u);
  EXPECT_EQ(encodedString16Size(u""), 8u);

  BodyReader reader(writer.data());
  std::u16string text;
  int32_t value = 0;
  ASSERT_TRUE(reader.readString16(text));
  EXPECT_EQ(u"hi", text);
  ASSERT_TRUE(reader.readInt32(value));
  EXPECT_EQ(-5, value);
  ASSERT_TRUE(reader.readString16(text));
  EXPECT_EQ(u"", text);
  EXPECT_EQ(24u, reader.position());
}

TEST(BodyCodecTest, MalformedStringsAreRefusedWithoutMoving) {
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"null string", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"length past the end", {5, 0, 0, 0, 'a', 0, 0, 0}},
      {"no terminating unit", {1, 0, 0, 0, 'a', 0, 'b', 0}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0, 0, 0}},
      {"padding cut off", {1, 0, 0, 0, 'a', 0, 0}},
  };
  for (const auto& [what, bytes] : cases) {
    BodyReader reader(bytes);
    std::u16string text = u"kept";
    EXPECT_FALSE(reader.readString16(text)) << what;
    EXPECT_EQ(u"kept", text) << what;
    EXPECT_EQ(0u, reader.position()) << what;
  }
}

TEST(TextTest, Utf8AndUtf16ConvertWithReplacementForBadInput) {
  EXPECT_EQ(u"a\u00e9\u20ac\U0001F600", utf8ToUtf16("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_EQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", utf16ToUtf8(u"a\u00e9\u20ac\U0001F600"));
  // A stray continuation byte, an overlong form, a cut sequence, an encoded surrogate.
  EXPECT_EQ(u"\uFFFDx", utf8ToUtf16("\x80x"));
  EXPECT_EQ(u"\uFFFD\uFFFD", utf8ToUtf16("\xc0\xaf"));
  EXPECT_EQ(u"\uFFFD\uFFFD", utf8ToUtf16("\xe2\x82"));
  EXPECT_EQ(u"\uFFFD\uFFFD\uFFFD", utf8ToUtf16("\xed\xa0\x80"));
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ("a\xef\xbf\xbd" "b", utf16ToUtf8(lone));
}

TEST(TextTest, NamesWithControlsLoneSurrogatesOrPastTheLengthAreNotWellFormed) {
  struct Case {
    std::u16string name;
    bool wellFormed;
  };
  const Case cases[] = {
      {u"org.example.Name-1", true},
      {u"\u00e9\u20ac\U0001F600 \u0080", true},  // a pair, and C1 is not refused
      {u"", false},
      {u"a\nb", false},
      {std::u16string(u"a\0b", 3), false},
      {u"a\u001f", false},
      {u"a\u007f", false},
      {u"\x1b[31m", false},
      {u"a\xD800", false},        // high surrogate at the end
      {u"a\xD800z", false},       // high surrogate followed by no low one
      {u"a\xDC00z", false},       // low surrogate alone
      {u"a\xDC00\xD800z", false}, // a pair in the wrong order
      {std::u16string(20, u'x'), true},
      {std::u16string(21, u'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.wellFormed, isWellFormedName(c.name, 20)) << utf16ToUtf8(c.name);
  }
}

TEST(TextTest, LogTextIsEscapedAndCut) {
  EXPECT_EQ("plain.name-1 \xc3\xa9", escapeForLog(std::string_view("plain.name-1 \xc3\xa9")));
  constexpr char forged[] = "a\nplovexd: forged\r\t\x1b[31m\x7f\0\\\"";
  EXPECT_EQ(R"(a\nplovexd: forged\r\t\x1b[31m\x7f\x00\\\")",
            escapeForLog(std::string_view(forged, sizeof forged - 1)));
  EXPECT_EQ(R"(\u009b2J \xff\xc3)", escapeForLog(std::string_view("\xc2\x9b" "2J \xff\xc3")));
  EXPECT_EQ("abc...", escapeForLog(std::string_view("abcdef"), 3));
  EXPECT_EQ("ab", escapeForLog(std::string_view("ab"), 2));
  EXPECT_EQ(R"(x\ny...)", escapeForLog(u"x\ny\U0001F600", 3));
  // A name is cut after LOG_TEXT_MOST bytes of UTF-8, not units: 53 three-byte characters.
  const std::string wide = escapeForLog(std::u16string(1000, u'\u20AC'));
  EXPECT_EQ(53 * 3 + 3, wide.size());
  EXPECT_EQ(R"(a\u2028\u202e\u2069)", escapeForLog(u"a\u2028\u202E\u2069"));
  const std::string longLine = escapeForLog(std::u16string(100000, u'\n'));
  EXPECT_EQ(2 * LOG_TEXT_MOST + 3, longLine.size());
}

}  // namespace
}  // namespace plovex::daemon
