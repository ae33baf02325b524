// SPDX-License-Identifier: Apache-2.0
#include "commands/descriptor.h"

#include <gtest/gtest.h>

#include "platform/parcel.h"
#include "platform/status.h"
#include "testing/commands_test_support.h"
#include "testing/fake_binder.h"

namespace plovex {
namespace {

using testing::FakeBinder;

// Covers the plain success path: a single transaction goes out, and the reply's string comes back
// unchanged as UTF-16.
TEST(DescriptorQueryTest, SendsTheQueryWithEmptyRequestAndReturnsTheString) {
  sp<FakeBinder> binder = makeShared<FakeBinder>("example.IEcho");
  EXPECT_EQ(String16(u"example.IEcho"), queryInterfaceDescriptor(binder));

  // Must be an ASSERT, since the next line indexes element 0 and an EXPECT would go on to read
  // past an empty list.
  ASSERT_EQ(1u, binder->transactions().size());
  const FakeBinder::Transaction& sent = binder->transactions()[0];
  // Spelled as a number instead of INTERFACE_DESCRIPTOR_CODE, so a changed constant fails here.
  EXPECT_EQ(0x5F4E5446u, sent.code);
  EXPECT_EQ(0u, sent.flags);
  EXPECT_TRUE(sent.request.empty());
  // Nothing is held afterwards: only the test's own reference is left.
  EXPECT_EQ(1, binder->getStrongCount());
}

TEST(DescriptorQueryTest, NullBinderGivesEmptyString) {
  EXPECT_EQ(String16(), queryInterfaceDescriptor(nullptr));
}

TEST(DescriptorQueryTest, AnyNonZeroStatusGivesEmptyStringEvenWithAStringInTheReply) {
  // 1 is in the list because the query compares the status with 0. A check such as status < 0
  // would let it through to the read.
  for (int status : {DEAD_OBJECT, UNKNOWN_TRANSACTION, 1}) {
    sp<FakeBinder> binder = makeShared<FakeBinder>();
    binder->setDescriptor("example.IEcho", status);
    EXPECT_EQ(String16(), queryInterfaceDescriptor(binder)) << "status " << status;
    EXPECT_EQ(1u, binder->transactions().size()) << "no retry, status " << status;
    EXPECT_EQ(1, binder->getStrongCount());
  }
}

TEST(DescriptorQueryTest, ReadsOnlyTheFirstValueOfTheReply) {
  sp<FakeBinder> binder = makeShared<FakeBinder>();
  Parcel reply;
  reply.writeString16(String16(u"example.IFirst"));
  reply.writeInt32(7);
  reply.writeString16(String16(u"example.ISecond"));
  // With status OK the reply is read: readString16 takes example.IFirst and leaves 7 and
  // example.ISecond where they are.
  binder->setAnswer(INTERFACE_DESCRIPTOR_CODE, OK, reply);
  EXPECT_EQ(String16(u"example.IFirst"), queryInterfaceDescriptor(binder));
}

TEST(DescriptorQueryTest, EmptyOrMissingDescriptorGivesEmptyString) {
  sp<FakeBinder> empty = makeShared<FakeBinder>("");
  EXPECT_EQ(String16(), queryInterfaceDescriptor(empty));

  // Here the status is OK but the reply has no bytes at all. The query does not check for that
  // first, so it relies on readString16 giving the empty string.
  sp<FakeBinder> noString = makeShared<FakeBinder>();
  noString->setAnswer(INTERFACE_DESCRIPTOR_CODE, OK, Parcel());
  EXPECT_EQ(String16(), queryInterfaceDescriptor(noString));
}

}  // namespace
}  // namespace plovex
