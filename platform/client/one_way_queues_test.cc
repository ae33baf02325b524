// SPDX-License-Identifier: Apache-2.0
#include "platform/client/one_way_queues.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "testing/fake_binder.h"

namespace plovex {
namespace {

// Drives OneWayQueues on one thread with no connection behind it, so a running call is simply an
// admit that answered RUN_NOW, and it ends when takeNext answers false. The queues belong to each
// fixture, but the limits and the dropped count are static and shared by the whole process. The
// tests therefore compare dropped() with a value read at their start.
wire::DeliverHeader callTo(uint64_t objectId, uint32_t code) {
  wire::DeliverHeader header{};
  header.objectId = objectId;
  header.code = code;
  header.flags = FLAG_ONE_WAY;
  return header;
}

class OneWayQueuesTest : public ::testing::Test {
 protected:
  // Zero selects the default for either bound; without this a bound set by one test would still
  // hold in the next.
  void TearDown() override { OneWayQueues::setLimits(0, 0); }

  OneWayQueues::Turn admit(uint64_t objectId, uint32_t code, size_t dataBytes = 0) {
    // A copy, because admit moves from its argument when it queues the call, and object_ has to
    // serve later ones.
    sp<IBinder> target = object_;
    Parcel request;
    std::vector<uint8_t> data(dataBytes, 1);
    request.writeRaw(data.data(), data.size());
    return queues_.admit(callTo(objectId, code), target, request);
  }
  // The codes `takeNext` hands out for `objectId` until it says none is left.
  std::vector<uint32_t> drain(uint64_t objectId) {
    std::vector<uint32_t> codes;
    // The object needs an entry, so an admit must have answered RUN_NOW since it was last freed:
    // takeNext uses what it looks up unchecked.
    OneWayQueues::Call next;
    std::deque<OneWayQueues::Call> dropped;
    while (queues_.takeNext(objectId, false, next, dropped)) codes.push_back(next.header.code);
    EXPECT_TRUE(dropped.empty());
    return codes;
  }

  sp<IBinder> object_ = makeShared<testing::FakeBinder>();
  OneWayQueues queues_;
};

TEST_F(OneWayQueuesTest, CallsToABusyObjectWaitInOrderAndOtherObjectsRunAtOnce) {
  EXPECT_EQ(OneWayQueues::Turn::RUN_NOW, admit(1, 10));
  EXPECT_EQ(OneWayQueues::Turn::QUEUED, admit(1, 11));
  EXPECT_EQ(OneWayQueues::Turn::RUN_NOW, admit(2, 20));  // another object is not held up
  EXPECT_EQ(OneWayQueues::Turn::QUEUED, admit(1, 12));
  EXPECT_EQ((std::vector<uint32_t>{11, 12}), drain(1));
  // Nothing waited, yet this call still matters: it erases the entry that marks object 2 as
  // running.
  EXPECT_EQ(std::vector<uint32_t>{}, drain(2));
  EXPECT_EQ(OneWayQueues::Turn::RUN_NOW, admit(1, 13));  // drained, the object is free again
}

TEST_F(OneWayQueuesTest, PastEitherBoundACallIsDroppedAndCounted) {
  const uint64_t before = OneWayQueues::dropped();
  // The running call is not counted: 10 runs, 11 and 12 fill the two places, and 13 would make
  // three.
  OneWayQueues::setLimits(2, 0);
  ASSERT_EQ(OneWayQueues::Turn::RUN_NOW, admit(1, 10));
  EXPECT_EQ(OneWayQueues::Turn::QUEUED, admit(1, 11));
  EXPECT_EQ(OneWayQueues::Turn::QUEUED, admit(1, 12));
  EXPECT_EQ(OneWayQueues::Turn::DROPPED, admit(1, 13));
  EXPECT_EQ(before + 1, OneWayQueues::dropped());
  EXPECT_EQ((std::vector<uint32_t>{11, 12}), drain(1));  // what left the queue frees its room

  // Bytes: one call of 1000 data bytes fits in 1000 + the cost of a call, a second one does not.
  OneWayQueues::setLimits(0, 1000 + OneWayQueues::QUEUED_CALL_COST);
  ASSERT_EQ(OneWayQueues::Turn::RUN_NOW, admit(1, 20));
  // 1000 + 256 just reaches the bound of 1256, which is allowed; the next call would add 4 + 256.
  EXPECT_EQ(OneWayQueues::Turn::QUEUED, admit(1, 21, 1000));
  EXPECT_EQ(OneWayQueues::Turn::DROPPED, admit(1, 22, 4));
  EXPECT_EQ(before + 2, OneWayQueues::dropped());
}

TEST_F(OneWayQueuesTest, AStopDropsWhatWaitsAndFreesTheObject) {
  const uint64_t before = OneWayQueues::dropped();
  ASSERT_EQ(OneWayQueues::Turn::RUN_NOW, admit(1, 10));
  admit(1, 11);
  admit(1, 12);
  OneWayQueues::Call next;
  std::deque<OneWayQueues::Call> dropped;
  // With stopping set, the waiting calls go to the caller's deque instead of into next, and the
  // entry is erased, so the admit below starts afresh.
  EXPECT_FALSE(queues_.takeNext(1, true, next, dropped));
  EXPECT_EQ(2u, dropped.size());
  EXPECT_EQ(before + 2, OneWayQueues::dropped());
  EXPECT_EQ(OneWayQueues::Turn::RUN_NOW, admit(1, 13));
}

}  // namespace
}  // namespace plovex
