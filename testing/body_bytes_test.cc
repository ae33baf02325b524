// SPDX-License-Identifier: Apache-2.0
// The hand-written parcel bytes against the layout of docs/protocol.md, byte for byte.
#include "testing/body_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace plovex::harness {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BodyBytesTest, ValuesAreLaidOutAsTheProtocolSays) {
  // Each row writes one value and gives its full bytes. Three units take 4 + 6 + 2 = 12 bytes and
  // need no padding; two take 10 and get two zeros.
  const struct {
    const char* what;
    std::function<void(BodyBytes&)> write;
    Bytes expected;
  } CASES[] = {
      {"int32", [](BodyBytes& b) { b.writeInt32(-2); }, {0xfe, 0xff, 0xff, 0xff}},
      {"uint32", [](BodyBytes& b) { b.writeUint32(0x01020304); }, {4, 3, 2, 1}},
      {"empty String16", [](BodyBytes& b) { b.writeString16(u""); }, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"String16 of odd length",
       [](BodyBytes& b) { b.writeString16(u"a\u00e9c"); },
       {3, 0, 0, 0, 'a', 0, 0xe9, 0, 'c', 0, 0, 0}},
      {"String16 of even length",
       [](BodyBytes& b) { b.writeString16(u"ab"); },
       {2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0}},
      {"record",
       [](BodyBytes& b) {
         // The digits 01 to 08 differ, so a swapped byte or swapped halves of the value would
         // show.
         b.writeRecord({ObjectRecord::HANDLE, 0, 0x0102030405060708});
       },
       {2, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : CASES) {
    // A new body for each row, as padding depends on the total size so far.
    BodyBytes body;
    c.write(body);
    EXPECT_EQ(c.expected, body.data()) << c.what;
  }
}

TEST(BodyBytesTest, RecordsListTheirOffsets) {
  BodyBytes body;
  body.writeString16(u"name");
  body.writeRecord({ObjectRecord::LOCAL, 0, 7});
  body.writeRecord({});
  // "name" takes 4 + 8 + 2 = 14 bytes, padded to 16; the first record adds 16 more, so the second
  // starts at 32.
  EXPECT_EQ((std::vector<uint32_t>{16, 32}), body.offsets());
}

TEST(BodyBytesTest, TheReaderTakesWhatTheWriterWroteAndRefusesWhatIsMalformed) {
  BodyBytes body;
  body.writeInt32(-7);
  body.writeString16(u"svc");
  int32_t number = 0;
  std::u16string text;
  BodyBytesReader reader(body.data());
  ASSERT_TRUE(reader.readInt32(number));
  ASSERT_TRUE(reader.readString16(text));
  EXPECT_EQ(-7, number);
  EXPECT_EQ(u"svc", text);
  // All 16 bytes, 4 and 12, are used up.
  EXPECT_FALSE(reader.readInt32(number));

  const struct {
    const char* what;
    Bytes bytes;
  } MALFORMED[] = {
      {"the null string", {0xff, 0xff, 0xff, 0xff}},
      {"cut short", {2, 0, 0, 0, 'a', 0, 'b', 0}},
      {"no 0 unit", {1, 0, 0, 0, 'a', 0, 'b', 0}},
      {"padding not 0", {2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 9, 0}},
  };
  for (const auto& c : MALFORMED) {
    BodyBytesReader bad(c.bytes);
    // In order, these fail on the length limit, the size (12 needed, 8 there), the closing unit
    // and the padding.
    EXPECT_FALSE(bad.readString16(text)) << c.what;
    // A refused string must leave the position where it was.
    EXPECT_EQ(0u, bad.position()) << c.what;
  }
}

}  // namespace
}  // namespace plovex::harness
