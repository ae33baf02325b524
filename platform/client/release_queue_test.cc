// SPDX-License-Identifier: Apache-2.0
#include "platform/client/release_queue.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/wire/frame.h"

namespace plovex {
namespace {

// The frames taken, decoded: (handle, count) in the order they come out.
std::vector<std::pair<uint32_t, uint32_t>> decode(const uint8_t* bytes, size_t length) {
  wire::FrameDecoder decoder(1024);
  decoder.feed(bytes, length);
  std::vector<std::pair<uint32_t, uint32_t>> releases;
  wire::Frame frame;
  // Stops at the first result that is not a whole frame, so a zero length gives an empty list.
  while (decoder.pop(frame) == wire::FrameDecoder::Result::FRAME) {
    uint32_t handle = 0, count = 0;
    EXPECT_EQ(wire::RELEASE, frame.header.type);
    EXPECT_EQ(OK, wire::parseRelease(frame.body, handle, count));
    releases.emplace_back(handle, count);
  }
  EXPECT_EQ(0u, decoder.heldBytes());  // nothing but whole frames
  return releases;
}

TEST(ReleaseQueueTest, TakesWholeFramesOldestFirstAndIsEmptyAfterwards) {
  ReleaseQueue queue;
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.add(7, 1));
  EXPECT_FALSE(queue.add(3, 250));
  EXPECT_FALSE(queue.empty());
  uint8_t out[ReleaseQueue::CAPACITY];
  size_t length = queue.take(out);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}, {3, 250}}), decode(out, length));
  EXPECT_TRUE(queue.empty());
  // The first take reset the length, so a second one copies nothing and no release goes out twice.
  EXPECT_EQ(0u, queue.take(out));
}

TEST(ReleaseQueueTest, SaysFullAtTheReleaseThatFillsItAndNotBefore) {
  ReleaseQueue queue;
  const uint32_t room = ReleaseQueue::CAPACITY / wire::RELEASE_FRAME_SIZE;
  // Handles 1 to 255 each leave room for at least one more frame, so add answers false.
  for (uint32_t handle = 1; handle < room; ++handle) ASSERT_FALSE(queue.add(handle, 1)) << handle;
  // The 256th frame is stored first and only then reported as filling the buffer. The caller has
  // to take the frames before adding again, because add writes without checking for room.
  EXPECT_TRUE(queue.add(room, 1));
  uint8_t out[ReleaseQueue::CAPACITY];
  // take runs before decode is entered, so the buffer is filled by the time it is read.
  std::vector<std::pair<uint32_t, uint32_t>> taken = decode(out, queue.take(out));
  ASSERT_EQ(room, taken.size());
  // Shows that the release which reported the queue full is itself among the frames taken.
  EXPECT_EQ(room, taken.back().first);

  // A cleared queue (the connection was lost) sends nothing.
  queue.add(9, 1);
  // Resets the length without handing the frame out, unlike take.
  queue.clear();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace plovex
