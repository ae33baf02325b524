// SPDX-License-Identifier: Apache-2.0
#include "daemon/body_codec.h"

#include <gtest/gtest.h>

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
  const Bytes expectedStart = {2,    0,    0,    0,    'h', 0, 'i', 0, 0, 0, 0, 0,
                               0xFB, 0xFF, 0xFF, 0xFF, 0,   0, 0,   0, 0, 0, 0, 0};
  // Guards the begin() + 24 below, which would be invalid on shorter data.
  ASSERT_GE(writer.data().size(), expectedStart.size());
  EXPECT_EQ(expectedStart, Bytes(writer.data().begin(), writer.data().begin() + 24));
  // The record starts after 12 bytes for "hi", 4 for the integer and 8 for the empty string.
  EXPECT_EQ(std::vector<uint32_t>{24}, writer.offsets());
  EXPECT_EQ(encodedString16Size(u"hi"), 12u);
  // An empty string still takes 4 bytes of length and a 2-byte zero unit, padded from 6 to 8.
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
  // Five units need 4 + 10 + 2 = 16 bytes, but only 8 are there. In the case without a terminating
  // unit the size fits exactly, so only the check of the zero unit can refuse it. The last case
  // has 7 bytes where 8 are needed.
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
    // The old text must survive a refusal: readString16 assigns its result and moves the position
    // only after the last check has passed.
    std::u16string text = u"kept";
    EXPECT_FALSE(reader.readString16(text)) << what;
    EXPECT_EQ(u"kept", text) << what;
    EXPECT_EQ(0u, reader.position()) << what;
  }
}

}  // namespace
}  // namespace plovex::daemon
