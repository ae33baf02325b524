// SPDX-License-Identifier: Apache-2.0
// plovexd answers the descriptor query of an object whose owner told it the answer (DESCRIBE),
// without delivering the query; every other query, and every query of an object it was not
// told about, is delivered as any call.
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {
namespace {

using harness::BodyBytes;
using harness::BodyBytesReader;

// What writeString16 writes for `text`.
std::vector<uint8_t> string16(const std::u16string& text) {
  BodyBytes body;
  body.writeString16(text);
  return body.data();
}

void describe(RawClient& owner, uint64_t objectId, std::span<const uint8_t> answer) {
  std::vector<uint8_t> frame;
  wire::appendDescribe(frame, objectId, answer);
  ASSERT_TRUE(owner.sendBytes(frame));
}

// Sends a call with `code` to the owner's object behind `handle` and answers it as the owner,
// so that a test knows the owner saw nothing before it: true when that call is the next
// delivery.
bool nextDeliveryIs(RawClient& caller, RawClient& owner, uint32_t handle, uint32_t code) {
  uint32_t id = caller.transact(handle, code, 0);
  Received delivery;
  if (!owner.nextDelivery(delivery)) return false;
  bool ours = delivery.deliver.code == code;
  owner.reply(delivery.header.id, OK);
  Received reply;
  return caller.waitReply(id, reply) && ours;
}

using DescribeTest = DaemonTest;

TEST_F(DescribeTest, TheDaemonAnswersTheQueryOfADescribedObjectAndDeliversTheRest) {
  startDaemon();
  auto owner = client();
  auto caller = client();
  ASSERT_EQ(OK, owner->addService(u"described", localObject(7)));
  const std::vector<uint8_t> answer = string16(u"test.IDescribed");
  describe(*owner, 7, answer);
  uint32_t handle = handleFor(*caller, u"described");

  Received reply;
  ASSERT_TRUE(caller->call(handle, INTERFACE_DESCRIPTOR_CODE, BodyBytes{}, reply));
  EXPECT_EQ(OK, reply.status);
  EXPECT_EQ(answer, reply.data);
  EXPECT_TRUE(nextDeliveryIs(*caller, *owner, handle, 5)) << "the query was delivered";

  // Not the query as the library sends it: delivered.
  BodyBytes withData;
  withData.writeInt32(1);
  struct Case {
    const char* what;
    uint32_t flags;
    std::vector<uint8_t> data;
  };
  const Case delivered[] = {
      {"one-way", FLAG_ONE_WAY, {}},
      {"with data", 0, withData.data()},
  };
  for (const Case& c : delivered) {
    SCOPED_TRACE(c.what);
    uint32_t id = caller->transact(handle, INTERFACE_DESCRIPTOR_CODE, c.flags, c.data);
    Received delivery;
    ASSERT_TRUE(owner->nextDelivery(delivery));
    EXPECT_EQ(INTERFACE_DESCRIPTOR_CODE, delivery.deliver.code);
    EXPECT_EQ(c.flags, delivery.deliver.flags);
    EXPECT_EQ(c.data, delivery.data);
    if (c.flags == 0) {
      owner->reply(delivery.header.id, OK, withData);
      ASSERT_TRUE(caller->waitReply(id, reply));
      EXPECT_EQ(withData.data(), reply.data);  // the owner's own answer
    }
  }

  // Once its owner is gone, the node is dead like any other.
  owner->close();
  EXPECT_TRUE(harness::waitUntil([&] {
    return caller->call(handle, INTERFACE_DESCRIPTOR_CODE, BodyBytes{}, reply) &&
           reply.status == DEAD_OBJECT;
  }));
}

TEST_F(DescribeTest, WhatTheDaemonDoesNotKeep) {
  startDaemon({"--max-name-length", "8"});
  auto owner = client();
  auto caller = client();

  // Told before the object reached the daemon: there was no node, so nothing was kept.
  describe(*owner, 1, string16(u"early"));
  ASSERT_EQ(OK, owner->addService(u"early", localObject(1)));
  // Told twice: the first answer stays.
  ASSERT_EQ(OK, owner->addService(u"twice", localObject(2)));
  describe(*owner, 2, string16(u"first"));
  describe(*owner, 2, string16(u"second"));
  // Longer than a name may be.
  ASSERT_EQ(OK, owner->addService(u"long", localObject(3)));
  describe(*owner, 3, string16(u"ninechars"));

  Received reply;
  uint32_t twice = handleFor(*caller, u"twice");
  ASSERT_TRUE(caller->call(twice, INTERFACE_DESCRIPTOR_CODE, BodyBytes{}, reply));
  EXPECT_EQ(string16(u"first"), reply.data);
  for (const char16_t* name : {u"early", u"long"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    uint32_t handle = handleFor(*caller, name);
    EXPECT_TRUE(nextDeliveryIs(*caller, *owner, handle, INTERFACE_DESCRIPTOR_CODE));
  }
}

// The descriptors kept: by default, and as --max-descriptors sets it.
struct DescriptorBound {
  const char* name;
  std::vector<std::string> args;
  uint64_t kept;
};

// Shown by name in the test's listing, not as its bytes (which hold pointers).
void PrintTo(const DescriptorBound& row, std::ostream* out) { *out << row.name; }

class DescriptorBoundTest : public DaemonTest,
                            public ::testing::WithParamInterface<DescriptorBound> {};

TEST_P(DescriptorBoundTest, AConnectionKeepsABoundedSetOfDescriptors) {
  startDaemon(GetParam().args);
  const uint64_t kept = GetParam().kept;
  auto owner = client();
  auto caller = client();
  // `kept` different ones are kept; the next is not, but one more object of a kept interface
  // is.
  auto nameOf = [](uint64_t object) {
    return u"svc" + std::u16string(1, static_cast<char16_t>(u'A' + object % 26)) +
           std::u16string(1, static_cast<char16_t>(u'a' + object / 26));
  };
  for (uint64_t object = 1; object <= kept + 2; ++object) {
    std::u16string name = nameOf(object);
    ASSERT_EQ(OK, owner->addService(name, localObject(object)));
    std::u16string descriptor = u"test.I" + nameOf(object == kept + 2 ? 1 : object);
    describe(*owner, object, string16(descriptor));
    uint32_t handle = handleFor(*caller, name);
    if (object == kept + 1) {
      EXPECT_TRUE(nextDeliveryIs(*caller, *owner, handle, INTERFACE_DESCRIPTOR_CODE));
    } else {
      Received reply;
      ASSERT_TRUE(caller->call(handle, INTERFACE_DESCRIPTOR_CODE, BodyBytes{}, reply));
      EXPECT_EQ(string16(descriptor), reply.data) << object;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, DescriptorBoundTest,
    ::testing::Values(DescriptorBound{"ByDefault", {}, 64},
                      DescriptorBound{"AsMaxDescriptorsSays", {"--max-descriptors", "3"}, 3}),
    [](const ::testing::TestParamInfo<DescriptorBound>& row) {
      return std::string(row.param.name);
    });

TEST_F(DescribeTest, AMalformedDescribeClosesTheConnection) {
  startDaemon();
  std::vector<uint8_t> noZeroUnit = string16(u"ab");
  noZeroUnit[8] = 'c';
  const std::vector<uint8_t> bodies[] = {
      {},                                                // no object id
      {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // a null string
  };
  for (const std::vector<uint8_t>& body : bodies) {
    auto owner = client();
    std::vector<uint8_t> frame;
    wire::appendRaw(frame, wire::DESCRIBE, 0, body);
    ASSERT_TRUE(owner->sendBytes(frame));
    EXPECT_TRUE(owner->waitClosed());
  }
  auto owner = client();
  ASSERT_EQ(OK, owner->addService(u"svc", localObject(1)));
  describe(*owner, 1, noZeroUnit);
  EXPECT_TRUE(owner->waitClosed());
  EXPECT_TRUE(daemon_->waitForStderr("sent a malformed DESCRIBE"));
}

}  // namespace
}  // namespace plovex::e2e
