// SPDX-License-Identifier: Apache-2.0
#include "daemon/watch_tables.h"

#include <gtest/gtest.h>

namespace plovex::daemon {
namespace {

// The table reads only ownerId and the node's address; objectId plays no part in its lookups.
std::shared_ptr<Node> makeNode(uint64_t owner, uint64_t object) {
  auto node = std::make_shared<Node>();
  node->ownerId = owner;
  node->objectId = object;
  return node;
}

TEST(ServiceWaitsTest, WaitersAreTakenInOrderCancelledOrDroppedWithTheirConnection) {
  ServiceWaits waits;
  waits.add(u"a", {10, 1});
  waits.add(u"a", {11, 7});
  waits.add(u"b", {10, 2});
  waits.add(u"a", {12, 3});
  EXPECT_EQ(2u, waits.countOf(10));

  // Connection 11 stands between 10 and 12 in the line for "a", so this removes from the middle
  // and the order of the other two must survive.
  EXPECT_TRUE(waits.cancel(11, 7));
  EXPECT_FALSE(waits.cancel(11, 7));
  EXPECT_FALSE(waits.cancel(10, 99));
  std::vector<ServiceWaits::Waiter> taken = waits.take(u"a");
  ASSERT_EQ(2u, taken.size());
  EXPECT_EQ(10u, taken[0].connectionId);
  EXPECT_EQ(1u, taken[0].transactionId);
  EXPECT_EQ(12u, taken[1].connectionId);
  EXPECT_TRUE(waits.take(u"a").empty());
  // Taking "a" must leave connection 10 its wait for "b", while 12 had nothing else and drops to
  // zero.
  EXPECT_EQ(1u, waits.countOf(10));
  EXPECT_EQ(0u, waits.countOf(12));

  waits.removeConnection(10);
  EXPECT_TRUE(waits.take(u"b").empty());
  EXPECT_EQ(0u, waits.size());
}

TEST(ServiceWaitsTest, EachConnectionsWaitsAndTheirCostAreItsOwnWhereverTheyStandInLine) {
  ServiceWaits waits;
  // Three connections in one name's line, one of them twice under a reused id.
  for (uint64_t connection : {10u, 11u, 10u, 12u}) waits.add(u"name", {connection, 5});
  waits.add(u"other", {11, 6});
  // With costs of 136 for "name" and 138 for "other", connection 10 holds 272 and connection 11
  // holds 274.
  EXPECT_EQ(2 * ServiceWaits::costOf(u"name"), waits.bytesOf(10));
  EXPECT_EQ(ServiceWaits::costOf(u"name") + ServiceWaits::costOf(u"other"), waits.bytesOf(11));

  EXPECT_TRUE(waits.cancel(10, 5));  // both of its waits under that id
  EXPECT_EQ(0u, waits.countOf(10));
  EXPECT_EQ(0u, waits.bytesOf(10));
  // Connection 11 stands in two lines; leaving both empties "other" and leaves only 12 waiting for
  // "name".
  waits.removeConnection(11);
  EXPECT_EQ(0u, waits.bytesOf(11));
  std::vector<ServiceWaits::Waiter> taken = waits.take(u"name");
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ(12u, taken[0].connectionId);
  EXPECT_EQ(0u, waits.bytesOf(12));
  EXPECT_TRUE(waits.take(u"other").empty());
  EXPECT_EQ(0u, waits.size());
}

TEST(DeathWatchesTest, EachWatcherOfADyingOwnersNodesIsTakenOnce) {
  DeathWatches watches;
  auto first = makeNode(1, 1), second = makeNode(1, 2), other = makeNode(2, 1);
  EXPECT_TRUE(watches.add(first, 10));
  EXPECT_FALSE(watches.add(first, 10));  // asked already
  EXPECT_TRUE(watches.add(first, 11));
  EXPECT_TRUE(watches.add(second, 10));
  EXPECT_TRUE(watches.add(other, 10));
  // Connection 10 still watches `first`, so the node must stay in the table for the deaths taken
  // below.
  EXPECT_TRUE(watches.remove(first.get(), 11));
  EXPECT_FALSE(watches.remove(first.get(), 11));

  // Expects one pair each for `first` and `second`, both with watcher 10; `other` belongs to owner
  // 2 and stays, which the count of 1 below confirms.
  auto deaths = watches.takeDeathsOf(1);
  ASSERT_EQ(2u, deaths.size());
  for (const auto& [node, watcher] : deaths) {
    EXPECT_EQ(1u, node->ownerId);
    EXPECT_EQ(10u, watcher);
  }
  EXPECT_TRUE(watches.takeDeathsOf(1).empty());
  EXPECT_EQ(1u, watches.countOf(10));

  // A watcher that goes takes its watches with it; the table holds no node after that.
  std::weak_ptr<Node> weak = other;
  // Leaves the table's shared_ptr as the last owner of the node, so the weak pointer expires only
  // if removeWatcher() really lets go of it.
  other.reset();
  watches.removeWatcher(10);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(watches.takeDeathsOf(2).empty());
  EXPECT_EQ(0u, watches.size());
}

}  // namespace
}  // namespace plovex::daemon
