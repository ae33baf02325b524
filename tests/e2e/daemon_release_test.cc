// SPDX-License-Identifier: Apache-2.0
// plovexd telling the owner of an object that nobody refers to it any more (OBJECT_RELEASED),
// spoken by hand: when the last handle of another connection goes, or the last name, or the
// frame that carried the object is refused; with the count of the object's records the node saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wire/wire.h"
#include "testing/body_bytes.h"
#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;

namespace {

using ReleaseTest = DaemonTest;
using Released = RawClient::Released;

// Sends a one-way call to `handle` of `from` carrying `objects` as LOCAL records.
void sendObjects(RawClient& from, uint32_t handle, const std::vector<uint64_t>& objects) {
  BodyBytes request;
  for (uint64_t object : objects) request.writeRecord(localObject(object));
  from.transact(handle, 1, FLAG_ONE_WAY, request.data(), request.offsets());
}

// The handle the next delivery to `to` carries as its record `index`.
uint32_t deliveredHandle(RawClient& to, size_t index = 0) {
  Received delivery;
  EXPECT_TRUE(to.nextDelivery(delivery));
  ObjectRecord record = delivery.record(index);
  EXPECT_EQ(ObjectRecord::HANDLE, record.kind);
  return static_cast<uint32_t>(record.value);
}

// What `owner` has been told once the daemon has acted on everything `others` and it sent.
std::vector<Released> releasedAfter(RawClient& owner, std::vector<RawClient*> others = {}) {
  for (RawClient* other : others) EXPECT_TRUE(other->settle());
  EXPECT_TRUE(owner.settle());
  return owner.takeReleased();
}

TEST_F(ReleaseTest, TheLastHandleGoingReleasesTheNodeWithEveryRecordItSaw) {
  startDaemon();
  auto owner = client();
  auto holder = client();
  ASSERT_EQ(OK, holder->addService(u"holder", localObject(1)));
  uint32_t toHolder = handleFor(*owner, u"holder");

  // Three records of object 7 in two frames: one handle, three deliveries.
  sendObjects(*owner, toHolder, {7, 7});
  sendObjects(*owner, toHolder, {7});
  uint32_t handle = deliveredHandle(*holder);
  EXPECT_EQ(handle, deliveredHandle(*holder));
  holder->release(handle, 2);
  EXPECT_EQ(std::vector<Released>{}, releasedAfter(*owner, {holder.get()}));
  holder->release(handle, 1);
  EXPECT_EQ((std::vector<Released>{{7, 3}}), releasedAfter(*owner, {holder.get()}));

  // Sent again, the object makes a new node, which counts from nothing.
  sendObjects(*owner, toHolder, {7});
  uint32_t again = deliveredHandle(*holder);
  EXPECT_NE(handle, again);
  holder->release(again, 1);
  EXPECT_EQ((std::vector<Released>{{7, 1}}), releasedAfter(*owner, {holder.get()}));
}

TEST_F(ReleaseTest, ANameHoldsTheNodeUntilItGoesAndAClosingHolderLetsGo) {
  startDaemon();
  auto owner = client();
  auto holder = client();
  ASSERT_EQ(OK, owner->addService(u"session", localObject(9)));
  uint32_t handle = handleFor(*holder, u"session");
  holder->release(handle, 1);
  EXPECT_EQ(std::vector<Released>{}, releasedAfter(*owner, {holder.get()}));

  BodyBytes name;
  name.writeString16(u"session");
  Received reply;
  ASSERT_TRUE(owner->call(0, wire::REMOVE_SERVICE, name, reply));
  ASSERT_EQ(OK, reply.status);
  EXPECT_EQ((std::vector<Released>{{9, 1}}), releasedAfter(*owner));

  // Held by a handle alone, of a connection that then closes.
  ASSERT_EQ(OK, holder->addService(u"holder", localObject(1)));
  sendObjects(*owner, handleFor(*owner, u"holder"), {10});
  deliveredHandle(*holder);
  EXPECT_TRUE(holder->settle());
  holder->close();
  std::vector<Released> released;
  EXPECT_TRUE(harness::waitUntil([&] {
    std::vector<Released> more = releasedAfter(*owner);
    released.insert(released.end(), more.begin(), more.end());
    return !released.empty();
  }));
  EXPECT_EQ((std::vector<Released>{{10, 1}}), released);
}

// Whatever becomes of a frame, its records are settled: refused, or sent to the manager.
TEST_F(ReleaseTest, TheRecordsOfAFrameNobodyKeepsAreSettledAtOnce) {
  startDaemon();
  auto owner = client();
  sendObjects(*owner, 999, {5});  // a handle it does not hold: refused
  BodyBytes lookUp;
  lookUp.writeString16(u"absent");
  lookUp.writeRecord(localObject(6));
  lookUp.writeRecord(localObject(6));
  Received reply;
  ASSERT_TRUE(owner->call(0, wire::CHECK_SERVICE, lookUp, reply));
  BodyBytes tooMany;
  for (int i = 0; i < 2000; ++i) tooMany.writeRecord(localObject(8));  // past --max-objects
  ASSERT_TRUE(owner->call(0, wire::CHECK_SERVICE, tooMany, reply));
  EXPECT_EQ(TOO_LARGE, reply.status);
  EXPECT_EQ((std::vector<Released>{{5, 1}, {6, 2}, {8, 2000}}), releasedAfter(*owner));
}

}  // namespace
}  // namespace plovex::e2e
