// SPDX-License-Identifier: Apache-2.0
#include "platform/interface_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/parcel.h"
#include "platform/parcel_access.h"

namespace plovex {
namespace {

// Sets the content directly instead of through write calls, so that a test can hand a reader bytes
// that writeString16 would not produce.
Parcel parcelOf(const std::vector<uint8_t>& bytes) {
  Parcel parcel;
  ParcelAccess::setContent(parcel, bytes.data(), bytes.size(), {}, {});
  return parcel;
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

struct NotAMessage {
  const char* what;
  std::vector<uint8_t> bytes;
};

// A reader takes a message only when the whole data is one String16 within the bound.
TEST(StatusMessageTest, ReadsOnlyAWholeStringWithinTheBound) {
  Parcel two;
  two.writeString16(String16("hi"));
  // "hi" takes 12 bytes: the int32 length 2 in bytes 0 to 3, the units in 4 to 7, the 0 unit in 8
  // and 9, padding in 10 and 11. The offsets 8 and 10 below depend on this layout.
  std::vector<uint8_t> valid = bytesOf(two);
  String16 message;
  ASSERT_TRUE(readStatusMessage(parcelOf(valid), message));
  EXPECT_EQ(String16("hi"), message);

  std::vector<uint8_t> extra = valid;
  // Four more bytes keep the size a multiple of 4, and the string before them stays valid; only
  // its not being the whole data rules it out.
  extra.insert(extra.end(), {0, 0, 0, 0});
  std::vector<uint8_t> noZeroUnit = valid;
  noZeroUnit[8] = 'x';
  std::vector<uint8_t> dirtyPadding = valid;
  dirtyPadding[10] = 1;
  Parcel tooLong;
  // 513 units, well formed otherwise, so that the bound alone refuses it.
  tooLong.writeString16(String16(std::u16string(MAX_STATUS_MESSAGE_UNITS + 1, u'a')));
  Parcel number;
  // Read as a length this is negative, yet not the -1 of the null string.
  number.writeInt32(-22);
  const NotAMessage CASES[] = {
      {"no data", {}},
      {"more than the string", extra},
      {"no 0 unit", noZeroUnit},
      {"padding that is not zero", dirtyPadding},
      {"the null string", {0xff, 0xff, 0xff, 0xff}},
      {"a length past the data", {9, 0, 0, 0, 'a', 0}},
      {"longer than the bound", bytesOf(tooLong)},
      {"an int32", bytesOf(number)},
  };
  for (const NotAMessage& c : CASES) {
    // Old text shows that a refused reply clears `message` rather than leaving it as it was.
    message = String16("stale");
    EXPECT_FALSE(readStatusMessage(parcelOf(c.bytes), message)) << c.what;
    EXPECT_EQ(String16(), message) << c.what;
  }
}

TEST(StatusMessageTest, AScopeKeepsItsMessageFromTheScopesAroundIt) {
  Parcel outerReply;
  StatusMessageScope outer;
  failWithMessage(BAD_VALUE, String16("outer"));
  {
    // A call answered on this thread in the middle of the outer one.
    Parcel innerReply;
    StatusMessageScope inner;
    // failWithMessage runs before finish and hands back OK, so the inner scope has a message to
    // drop and the reply stays empty.
    EXPECT_EQ(OK, inner.finish(failWithMessage(OK, String16("ignored on OK")), &innerReply));
    EXPECT_EQ(0u, innerReply.dataSize());
  }
  // The inner scope has ended, so this also shows that its text did not replace the outer one.
  EXPECT_EQ(BAD_VALUE, outer.finish(BAD_VALUE, &outerReply));
  String16 message;
  ASSERT_TRUE(readStatusMessage(outerReply, message));
  EXPECT_EQ(String16("outer"), message);
  // A one-way call has no reply; outside any scope the message goes nowhere.
  EXPECT_EQ(BAD_VALUE, outer.finish(BAD_VALUE, nullptr));
}

TEST(InterfaceDescriptionTest, TheAnswerReadsBackAndABadOneDoesNot) {
  Parcel reply;
  ASSERT_EQ(OK, writeInterfaceDescription(&reply, "sha256:ab", "{\"a\"}", 5));
  EXPECT_EQ(BAD_VALUE, writeInterfaceDescription(nullptr, "sha256:ab", "{}", 2));
  String16 digest;
  const char* json = nullptr;
  size_t size = 0;
  ASSERT_TRUE(readInterfaceDescription(reply, digest, json, size));
  EXPECT_EQ(String16("sha256:ab"), digest);
  EXPECT_EQ("{\"a\"}", std::string(json, size));
  // The JSON is 5 bytes, one more than the 4 allowed here.
  EXPECT_FALSE(readInterfaceDescription(reply, digest, json, size, 4));  // past the bound
  Parcel nullDigest;
  nullDigest.writeNullString16();
  // A count of 0 is a valid empty `bytes` value, which leaves the null digest as the reason to
  // fail.
  nullDigest.writeInt32(0);
  EXPECT_FALSE(readInterfaceDescription(nullDigest, digest, json, size));
  Parcel cut;
  cut.writeString16(String16("sha256:ab"));
  // Promises 100 bytes that do not follow.
  cut.writeInt32(100);
  EXPECT_FALSE(readInterfaceDescription(cut, digest, json, size));
}

}  // namespace
}  // namespace plovex
