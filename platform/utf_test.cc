// SPDX-License-Identifier: Apache-2.0
#include "platform/utf.h"

#include <gtest/gtest.h>

namespace plovex {
namespace {

TEST(UtfTest, Utf8AndUtf16ConvertWithReplacementForBadInput) {
  EXPECT_EQ(u"a\u00e9\u20ac\U0001F600", utf8ToUtf16("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_EQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", utf16ToUtf8(u"a\u00e9\u20ac\U0001F600"));
  // A stray continuation byte, an overlong form, a cut sequence, an encoded surrogate.
  EXPECT_EQ(u"\uFFFDx", utf8ToUtf16("\x80x"));
  EXPECT_EQ(u"\uFFFD\uFFFD", utf8ToUtf16("\xc0\xaf"));
  EXPECT_EQ(u"\uFFFD\uFFFD", utf8ToUtf16("\xe2\x82"));
  EXPECT_EQ(u"\uFFFD\uFFFD\uFFFD", utf8ToUtf16("\xed\xa0\x80"));
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(
      "a\xef\xbf\xbd"
      "b",
      utf16ToUtf8(lone));
}

}  // namespace
}  // namespace plovex
