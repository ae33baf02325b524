// SPDX-License-Identifier: Apache-2.0
#include "platform/parcel_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plovex::parcel_layout {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the layout helpers on small byte buffers and compares against sizes and bytes written out
// by hand. The size arithmetic comes first, since locateString16 depends on it to decide whether a
// field fits. Strings then make a round trip through storeString16, locateString16 and loadUnits,
// with the two tail checks run on the located field. Object records are checked against a literal
// byte image, so that storing and loading cannot agree on a wrong order unnoticed.
TEST(ParcelLayoutTest, String16SizeCountsTheZeroUnitAndPaddingWithoutWrapping) {
  struct Case {
    uint64_t units;
    uint64_t size;
  };
  // With 3 units, 2 * (3 + 1) = 8 is already a multiple of 4, so the size is 4 + 8 = 12; with 2
  // units, 6 is padded to 8 and gives 12 as well.
  const Case cases[] = {
      {0, 8},   // length, the 0 unit, 2 bytes of padding
      {1, 8},   // length, one unit, the 0 unit
      {2, 12},  // length, two units, the 0 unit, 2 bytes of padding
      {3, 12},
      // The largest length an int32 holds: 4 + 2^32 bytes, more than a uint32 can say.
      {0x7FFFFFFF, 4 + (uint64_t{1} << 32)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, string16Size(c.units)) << c.units;
  EXPECT_EQ(0u, paddedSize(0));
  EXPECT_EQ(4u, paddedSize(1));
  EXPECT_EQ(4u, paddedSize(4));
  EXPECT_EQ(8u, paddedSize(5));
}

TEST(ParcelLayoutTest, LocateString16SaysWhatLiesThereWithoutReadingPastTheEnd) {
  using Kind = String16Field::Kind;
  struct Case {
    const char* what;
    Bytes bytes;
    size_t position;
    Kind kind;
    uint32_t units;
    size_t size;
  };
  // A field that does not fit keeps units and size at 0. The huge length needs 4 + 2^32 bytes; cut
  // to 32 bits that would be 4 and seem to fit in these 8 bytes.
  const Case cases[] = {
      {"text", {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}, 0, Kind::TEXT, 2, 12},
      {"empty text", {0, 0, 0, 0, 0, 0, 0, 0}, 0, Kind::TEXT, 0, 8},
      {"after an int32", {9, 9, 9, 9, 1, 0, 0, 0, 'a', 0, 0, 0}, 4, Kind::TEXT, 1, 8},
      {"null string", {0xFF, 0xFF, 0xFF, 0xFF}, 0, Kind::NULL_STRING, 0, 4},
      {"another negative length", {0xFB, 0xFF, 0xFF, 0xFF}, 0, Kind::NULL_STRING, 0, 4},
      {"nothing", {}, 0, Kind::DOES_NOT_FIT, 0, 0},
      {"a cut length", {1, 0, 0}, 0, Kind::DOES_NOT_FIT, 0, 0},
      {"position past the end", {0, 0, 0, 0}, 8, Kind::DOES_NOT_FIT, 0, 0},
      {"padding cut off", {1, 0, 0, 0, 'a', 0, 0}, 0, Kind::DOES_NOT_FIT, 0, 0},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0, 0, 0}, 0, Kind::DOES_NOT_FIT, 0, 0},
  };
  for (const Case& c : cases) {
    String16Field field = locateString16(c.bytes, c.position);
    EXPECT_EQ(c.kind, field.kind) << c.what;
    EXPECT_EQ(c.units, field.units) << c.what;
    EXPECT_EQ(c.size, field.size) << c.what;
  }
}

TEST(ParcelLayoutTest, StoredString16ReadsBackAndItsTailIsChecked) {
  // Lengths 0 to 3 cover both tails: an even count leaves 2 bytes of padding, an odd one none. The
  // last text is 3 units, as its second character takes a surrogate pair.
  for (std::u16string text : {u"", u"a", u"hi", u"abc", u"\u00e9\U0001F600"}) {
    // A dirty buffer: every byte the writer owns must be written, the padding included.
    Bytes bytes(string16Size(text.size()), 0xAA);
    storeString16(bytes.data(), text);
    String16Field field = locateString16(bytes, 0);
    // Fatal, because the calls below require a TEXT field.
    ASSERT_EQ(String16Field::TEXT, field.kind);
    EXPECT_EQ(bytes.size(), field.size);
    EXPECT_TRUE(hasZeroUnit(bytes.data(), field));
    EXPECT_TRUE(hasZeroPadding(bytes.data(), field));
    std::u16string units(field.units, u'\0');
    loadUnits(bytes.data(), field, units.data());
    EXPECT_EQ(text, units);
  }
  // "a" with its 0 unit replaced, and "" with a padding byte set.
  const Bytes noZeroUnit = {1, 0, 0, 0, 'a', 0, 'b', 0};
  // The 0 unit of an empty string is at offset 4, so the padding is bytes 6 and 7, and only byte 7
  // is wrong.
  const Bytes dirtyPadding = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(hasZeroUnit(noZeroUnit.data(), locateString16(noZeroUnit, 0)));
  // One unit fills the 8 bytes exactly, so there is no padding to look at and the check holds.
  EXPECT_TRUE(hasZeroPadding(noZeroUnit.data(), locateString16(noZeroUnit, 0)));
  EXPECT_TRUE(hasZeroUnit(dirtyPadding.data(), locateString16(dirtyPadding, 0)));
  EXPECT_FALSE(hasZeroPadding(dirtyPadding.data(), locateString16(dirtyPadding, 0)));
}

TEST(ParcelLayoutTest, RecordsAndIntegersAreLittleEndian) {
  // The bytes of flags and value count up from 1 to 12, so a swapped byte or field shows at once.
  const ObjectRecord record{ObjectRecord::HANDLE, 0x04030201, 0x0C0B0A0908070605};
  Bytes bytes(OBJECT_RECORD_SIZE);
  storeRecord(bytes.data(), record);
  const Bytes expected = {2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(expected, bytes);
  ObjectRecord read = loadRecord(bytes.data());
  EXPECT_EQ(record.kind, read.kind);
  EXPECT_EQ(record.flags, read.flags);
  EXPECT_EQ(record.value, read.value);
  EXPECT_EQ(0x08070605u, loadUint32(bytes.data() + 8));
  EXPECT_EQ(0x0C0B0A0908070605u, loadUint64(bytes.data() + 8));
  EXPECT_EQ(u'\u0201', loadUnit(bytes.data() + 4));
}

}  // namespace
}  // namespace plovex::parcel_layout
