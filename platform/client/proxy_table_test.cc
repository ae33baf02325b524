// SPDX-License-Identifier: Apache-2.0
#include "platform/client/proxy_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/client/remote_object.h"
#include "testing/scripted_connection_test.h"

namespace plovex {
namespace {

class CountingRecipient : public DeathRecipient {
 public:
  void binderDied(const sp<IBinder>& who) override { told.push_back(who); }
  std::vector<sp<IBinder>> told;
};

// A table of its own beside the connection's: the proxies it makes belong to that connection
// (their calls would go there) but are kept here.
class ProxyTableTest : public testing::ScriptedConnectionTest {
 protected:
  ProxyTable table_;
};

TEST_F(ProxyTableTest, OneLiveProxyPerHandleCountingWhatItTookIn) {
  sp<RemoteObject> first = table_.takeIn(5, *connection_);
  EXPECT_EQ(first, table_.takeIn(5, *connection_));
  EXPECT_EQ(first, table_.obtain(5, *connection_));  // obtain counts nothing
  EXPECT_EQ(2u, ProxyTable::absorbed(*first));
  EXPECT_EQ(nullptr, table_.find(6));
  EXPECT_NE(first, table_.obtain(6, *connection_));
  EXPECT_EQ(2u, table_.forget(*first));
  EXPECT_EQ(nullptr, table_.find(5));
  first.clear();
  // Gone, a handle gets a new proxy that stands for nothing yet.
  EXPECT_EQ(0u, ProxyTable::absorbed(*table_.obtain(5, *connection_)));
}

TEST_F(ProxyTableTest, TheDaemonIsAskedWithTheFirstRecipientAndToldToStopWithTheLast) {
  sp<RemoteObject> proxy = table_.obtain(5, *connection_);
  sp<DeathRecipient> a = makeShared<CountingRecipient>();
  sp<DeathRecipient> b = makeShared<CountingRecipient>();
  EXPECT_EQ(ProxyTable::Link::ASK_DAEMON, table_.link(*proxy, a, false));
  EXPECT_EQ(ProxyTable::Link::LINKED, table_.link(*proxy, b, false));
  EXPECT_EQ(ProxyTable::Link::LINKED, table_.link(*proxy, a, false));  // once per recipient
  EXPECT_EQ(ProxyTable::Link::DEAD, table_.link(*proxy, a, true));     // the connection is lost

  sp<DeathRecipient> removed;
  bool clear = true;
  EXPECT_EQ(OK, table_.unlink(*proxy, a, false, removed, clear));
  EXPECT_EQ(a, removed);
  EXPECT_FALSE(clear);  // b is still linked
  EXPECT_EQ(NAME_NOT_FOUND, table_.unlink(*proxy, a, false, removed, clear));
  EXPECT_EQ(OK, table_.unlink(*proxy, b, false, removed, clear));
  EXPECT_TRUE(clear);
  // The next link asks again.
  EXPECT_EQ(ProxyTable::Link::ASK_DAEMON, table_.link(*proxy, a, false));
}

TEST_F(ProxyTableTest, ADeathTakesEveryRecipientOnceAndLeavesTheProxyDead) {
  sp<RemoteObject> proxy = table_.obtain(5, *connection_);
  sp<CountingRecipient> a = makeShared<CountingRecipient>();
  sp<CountingRecipient> b = makeShared<CountingRecipient>();
  table_.link(*proxy, a, false);
  table_.link(*proxy, b, false);
  ProxyTable::DeathList deaths;
  table_.noteDeath(6, deaths);  // another handle: nothing
  EXPECT_TRUE(deaths.empty());
  table_.noteDeath(5, deaths);
  table_.noteDeath(5, deaths);  // a second notice finds nobody left to tell
  ProxyTable::tell(deaths);
  EXPECT_TRUE(deaths.empty());
  ASSERT_EQ(1u, a->told.size());
  EXPECT_EQ(sp<IBinder>(proxy), a->told[0]);
  EXPECT_EQ(1u, b->told.size());
  EXPECT_EQ(ProxyTable::Link::DEAD, table_.link(*proxy, a, false));
  sp<DeathRecipient> removed;
  bool clear = false;
  EXPECT_EQ(NAME_NOT_FOUND, table_.unlink(*proxy, a, false, removed, clear));
}

TEST_F(ProxyTableTest, ARefusedNoticeUnlinksTheAskerAndTellsTheOthersWhenTheNodeIsDead) {
  sp<RemoteObject> dead = table_.obtain(5, *connection_);
  sp<RemoteObject> refused = table_.obtain(6, *connection_);
  sp<CountingRecipient> asker = makeShared<CountingRecipient>();
  sp<CountingRecipient> meanwhile = makeShared<CountingRecipient>();
  ASSERT_EQ(ProxyTable::Link::ASK_DAEMON, table_.link(*dead, asker, false));
  table_.link(*dead, meanwhile, false);  // linked on another thread while the daemon answered
  ASSERT_EQ(ProxyTable::Link::ASK_DAEMON, table_.link(*refused, asker, false));

  ProxyTable::DeathList deaths;
  sp<DeathRecipient> back;
  table_.refuseNotice(*dead, asker, DEAD_OBJECT, back, deaths);
  EXPECT_EQ(sp<DeathRecipient>(asker), back);
  ProxyTable::tell(deaths);
  EXPECT_TRUE(asker->told.empty());  // its link failed: it is not told
  EXPECT_EQ(1u, meanwhile->told.size());
  EXPECT_EQ(ProxyTable::Link::DEAD, table_.link(*dead, asker, false));

  // Refused for another reason, the node may live: the next link asks again.
  back.clear();
  table_.refuseNotice(*refused, asker, PERMISSION_DENIED, back, deaths);
  EXPECT_TRUE(deaths.empty());
  EXPECT_EQ(ProxyTable::Link::ASK_DAEMON, table_.link(*refused, asker, false));
}

TEST_F(ProxyTableTest, ALostConnectionTakesTheProxiesThatHaveRecipients) {
  sp<RemoteObject> watched = table_.obtain(5, *connection_);
  sp<RemoteObject> unwatched = table_.obtain(6, *connection_);
  sp<CountingRecipient> recipient = makeShared<CountingRecipient>();
  table_.link(*watched, recipient, false);
  ProxyTable::DeathList deaths;
  table_.noteAllDead(deaths);
  ASSERT_EQ(1u, deaths.size());
  EXPECT_EQ(watched, deaths[0].first);
  ProxyTable::tell(deaths);
  EXPECT_EQ(1u, recipient->told.size());
}

}  // namespace
}  // namespace plovex
