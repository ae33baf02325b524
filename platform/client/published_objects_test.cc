// SPDX-License-Identifier: Apache-2.0
#include "platform/client/published_objects.h"

#include <gtest/gtest.h>

#include "testing/fake_binder.h"

namespace plovex {
namespace {

TEST(PublishedObjectsTest, AnObjectStaysUntilEveryRecordSentIsSettled) {
  PublishedObjects published;
  sp<IBinder> object = makeShared<testing::FakeBinder>();
  EXPECT_TRUE(published.noteRecordSent(7, object));  // the first record: described
  EXPECT_FALSE(published.noteRecordSent(7, object));
  EXPECT_FALSE(published.noteRecordSent(7, object));
  EXPECT_EQ(object, published.find(7));
  EXPECT_EQ(nullptr, published.find(8));

  // The daemon saw two when its node went: the third is on its way and makes a new node, which
  // knows no descriptor, so the next record tells it again.
  EXPECT_EQ(nullptr, published.settle(7, 2));
  EXPECT_EQ(object, published.find(7));
  EXPECT_TRUE(published.noteRecordSent(7, object));
  EXPECT_FALSE(published.noteRecordSent(7, object));
  EXPECT_EQ(object, published.settle(7, 3));  // the rest settled: it leaves, to the caller
  EXPECT_EQ(nullptr, published.find(7));
  EXPECT_EQ(nullptr, published.settle(7, 1));  // a late or unknown id changes nothing
}

TEST(PublishedObjectsTest, MoreSettledThanSentFreesItAndALostConnectionTakesEveryObject) {
  PublishedObjects published;
  sp<IBinder> one = makeShared<testing::FakeBinder>();
  sp<IBinder> two = makeShared<testing::FakeBinder>();
  published.noteRecordSent(1, one);
  published.noteRecordSent(2, two);
  EXPECT_EQ(one, published.settle(1, 5));
  PublishedObjects::Table all = published.takeAll();
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(two, all.at(2).object);
  EXPECT_EQ(nullptr, published.find(2));
}

}  // namespace
}  // namespace plovex
