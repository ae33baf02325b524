// SPDX-License-Identifier: Apache-2.0
#include "daemon/handle_table.h"

#include <gtest/gtest.h>

namespace plovex::daemon {
namespace {

std::shared_ptr<Node> makeNode(uint64_t owner, uint64_t object) {
  auto node = std::make_shared<Node>();
  node->ownerId = owner;
  node->objectId = object;
  return node;
}

TEST(HandleTableTest, EachDeliveryCountsAndTheHandleGoesWithTheLastRelease) {
  HandleTable table(16);
  auto node = makeNode(1, 10);
  uint32_t handle = table.acquire(node);
  ASSERT_NE(0u, handle);
  EXPECT_EQ(handle, table.acquire(node));  // one handle per node
  EXPECT_EQ(handle, table.acquire(node));
  EXPECT_EQ(1u, table.size());

  // Three deliveries: two released leave one, and the handle with it.
  EXPECT_EQ(OK, table.release(handle, 2));
  EXPECT_EQ(node, table.lookup(handle));
  // A delivery that crossed the release on the wire keeps the handle alive.
  EXPECT_EQ(handle, table.acquire(node));
  EXPECT_EQ(OK, table.release(handle, 1));
  EXPECT_EQ(node, table.lookup(handle));
  EXPECT_EQ(OK, table.release(handle, 1));
  EXPECT_EQ(nullptr, table.lookup(handle));
  EXPECT_EQ(0u, table.size());
  EXPECT_EQ(1, node.use_count());  // the table let go of the node
}

TEST(HandleTableTest, BadReleasesAreReported) {
  HandleTable table(16);
  auto node = makeNode(1, 10);
  uint32_t handle = table.acquire(node);
  EXPECT_EQ(NAME_NOT_FOUND, table.release(handle + 1, 1));
  EXPECT_EQ(NAME_NOT_FOUND, table.release(0, 1));
  EXPECT_EQ(BAD_VALUE, table.release(handle, 0));  // a count of 0 changes nothing
  table.acquire(node);
  EXPECT_EQ(OK, table.release(handle, 1));  // of the two deliveries, one is left
  EXPECT_EQ(node, table.lookup(handle));
  table.acquire(node);
  EXPECT_EQ(BAD_VALUE, table.release(handle, 5));  // more than delivered: freed anyway
  EXPECT_EQ(nullptr, table.lookup(handle));
}

TEST(HandleTableTest, NumbersAreNotReusedAndTheLimitHolds) {
  HandleTable table(2);
  auto a = makeNode(1, 1), b = makeNode(1, 2), c = makeNode(2, 1);
  uint32_t ha = table.acquire(a);
  uint32_t hb = table.acquire(b);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(0u, table.room());
  EXPECT_EQ(0u, table.acquire(c));  // full
  EXPECT_EQ(ha, table.acquire(a));  // a held node still may come again
  EXPECT_EQ(ha, table.find(a.get()));
  EXPECT_EQ(0u, table.find(c.get()));
  table.release(ha, 2);
  uint32_t hc = table.acquire(c);
  EXPECT_NE(0u, hc);
  EXPECT_NE(ha, hc);  // a freed number is not handed out again
  EXPECT_NE(hb, hc);
  table.clear();
  EXPECT_EQ(0u, table.size());
  EXPECT_EQ(nullptr, table.lookup(hb));
}

}  // namespace
}  // namespace plovex::daemon
