// SPDX-License-Identifier: Apache-2.0
// plovexd's requests that answer later or tell later, spoken by hand: death notices
// (REQUEST_DEATH_NOTICE, CLEAR_DEATH_NOTICE, DEAD_BINDER), waits for a name (WAIT_FOR_SERVICE,
// ended by CANCEL), and a name's line of holders with REMOVE_SERVICE.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "platform/wire/wire.h"
#include "testing/body_bytes.h"
#include "tests/e2e/daemon_fixture.h"

namespace plovex::e2e {

using harness::BodyBytes;

namespace {

using NoticeTest = DaemonTest;

// Sends the manager (handle 0) a request whose body is one int32 and gives back the status of its
// reply. NOT_CONNECTED stands for a call that got no reply, so a lost connection fails an expected
// status instead of passing unseen. Handles are unsigned elsewhere, hence the casts at the calls.
status_t askWithHandle(RawClient& client, uint32_t code, int32_t handle) {
  BodyBytes request;
  request.writeInt32(handle);
  Received reply;
  return client.call(0, code, request, reply) ? reply.status : NOT_CONNECTED;
}

// The same round trip with a name as the body. It blocks until the reply comes, so
// WAIT_FOR_SERVICE goes through here only when the answer is immediate: an empty name or one
// already registered.
status_t askWithName(RawClient& client, uint32_t code, const std::u16string& name) {
  BodyBytes request;
  request.writeString16(name);
  Received reply;
  return client.call(0, code, request, reply) ? reply.status : NOT_CONNECTED;
}

// Sends a look-up and reads frames up to its reply: true when nothing came before it.
bool nothingBeforeTheNextReply(RawClient& client) {
  // The look-up serves as a marker in the stream: the name need not exist, since only the position
  // of its reply matters. One frame is read, so after a false result the look-up's own reply may
  // still be unread.
  BodyBytes request;
  request.writeString16(u"anything");
  uint32_t id = client.transact(0, wire::CHECK_SERVICE, 0, request.data(), request.offsets());
  wire::Frame frame;
  if (!client.readFrame(frame)) return false;
  return frame.header.type == wire::REPLY && frame.header.id == id;
}

// Four connections separate the cases: the watcher asks, the quiet one holds a handle without
// asking, and the cleared one asks and then withdraws. Closing the service kills both nodes
// together.
TEST_F(NoticeTest, ANoticeGoesOnceForEachNodeToEachConnectionThatAskedAndToNoOtherConnection) {
  startDaemon();
  auto service = client();
  auto watcher = client();
  auto quiet = client();
  auto cleared = client();
  ASSERT_EQ(OK, service->addService(u"one", localObject(1)));
  ASSERT_EQ(OK, service->addService(u"two", localObject(2)));
  uint32_t one = handleFor(*watcher, u"one");
  uint32_t two = handleFor(*watcher, u"two");
  handleFor(*quiet, u"one");
  uint32_t clearedOne = handleFor(*cleared, u"one");

  // Asking twice for the same handle is OK both times but must leave a single wish.
  EXPECT_EQ(OK, askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, static_cast<int32_t>(one)));
  EXPECT_EQ(OK, askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, static_cast<int32_t>(one)));
  EXPECT_EQ(OK, askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, static_cast<int32_t>(two)));
  const auto clearedHandle = static_cast<int32_t>(clearedOne);
  EXPECT_EQ(OK, askWithHandle(*cleared, wire::REQUEST_DEATH_NOTICE, clearedHandle));
  EXPECT_EQ(OK, askWithHandle(*cleared, wire::CLEAR_DEATH_NOTICE, clearedHandle));
  // The first clear removed the wish, so a second finds nothing to clear.
  EXPECT_EQ(NAME_NOT_FOUND, askWithHandle(*cleared, wire::CLEAR_DEATH_NOTICE, clearedHandle));
  // Only handles the asker holds.
  EXPECT_EQ(BAD_VALUE, askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, 99));
  // Handle 0 reaches the manager in calls, yet no notice can be asked for it.
  EXPECT_EQ(BAD_VALUE, askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, 0));

  service->close();
  // The set leaves the order of the two notices open. A repeat of one handle would still be
  // caught, as the set would then hold one entry instead of two.
  std::set<uint32_t> told;
  for (int i = 0; i < 2; ++i) {
    wire::Frame frame;
    ASSERT_TRUE(watcher->readFrame(frame));
    ASSERT_EQ(wire::DEAD_BINDER, frame.header.type);
    // A notice answers no request, so it carries id 0.
    EXPECT_EQ(0u, frame.header.id);
    uint32_t handle = 0;
    ASSERT_EQ(OK, wire::parseDeadBinder(frame.body, handle));
    told.insert(handle);
  }
  EXPECT_EQ((std::set<uint32_t>{one, two}), told);
  EXPECT_TRUE(nothingBeforeTheNextReply(*watcher));  // once, not twice for the double ask
  EXPECT_TRUE(nothingBeforeTheNextReply(*quiet));
  EXPECT_TRUE(nothingBeforeTheNextReply(*cleared));
  // Dead now: asking again is refused.
  EXPECT_EQ(DEAD_OBJECT,
            askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, static_cast<int32_t>(one)));
}

TEST_F(NoticeTest, AWishEndsWhenItsHandleIsReleased) {
  startDaemon();
  auto service = client();
  auto watcher = client();
  ASSERT_EQ(OK, service->addService(u"one", localObject(1)));
  uint32_t one = handleFor(*watcher, u"one");
  ASSERT_EQ(OK, askWithHandle(*watcher, wire::REQUEST_DEATH_NOTICE, static_cast<int32_t>(one)));
  // Gives back the one look-up above, which is what ends the handle and the wish with it.
  watcher->release(one, 1);
  // Held again: a new handle, with no wish behind it.
  handleFor(*watcher, u"one");
  service->close();
  EXPECT_TRUE(nothingBeforeTheNextReply(*watcher));
}

TEST_F(NoticeTest, AWaitIsAnsweredWhenTheNameIsRegisteredAndCancelEndsIt) {
  startDaemon();
  auto waiter = client();
  auto quitter = client();
  auto service = client();
  auto observer = client();
  EXPECT_EQ(BAD_VALUE, askWithName(*waiter, wire::WAIT_FOR_SERVICE, u""));

  BodyBytes request;
  request.writeString16(u"later");
  // Sent with transact, because a blocking call would never return while the name is unregistered.
  uint32_t waiting =
      waiter->transact(0, wire::WAIT_FOR_SERVICE, 0, request.data(), request.offsets());
  uint32_t quitting =
      quitter->transact(0, wire::WAIT_FOR_SERVICE, 0, request.data(), request.offsets());
  // The later look-up is answered first, so a parked wait does not hold up its connection.
  EXPECT_TRUE(nothingBeforeTheNextReply(*waiter));  // not answered yet
  std::string report;
  ASSERT_EQ(OK, observer->stats(report));
  EXPECT_NE(std::string::npos, report.find("pending calls 2,")) << report;
  quitter->cancel(quitting);

  ASSERT_EQ(OK, service->addService(u"later", localObject(5)));
  Received reply;
  ASSERT_TRUE(waiter->waitReply(waiting, reply));
  EXPECT_EQ(OK, reply.status);
  EXPECT_EQ(ObjectRecord::HANDLE, reply.record().kind);
  // A cancelled wait gets no reply at all, not even an error: the quitter has read nothing since
  // its wait, and the look-up's reply is still the first frame.
  EXPECT_TRUE(nothingBeforeTheNextReply(*quitter));
  // The handle it got is a working one.
  uint32_t call = waiter->transact(static_cast<uint32_t>(reply.record().value), 3, 0);
  Received delivery;
  ASSERT_TRUE(service->nextDelivery(delivery));
  EXPECT_EQ(5u, delivery.deliver.objectId);
  service->reply(delivery.header.id, OK);
  ASSERT_TRUE(waiter->waitReply(call, reply));
  // Registered already: answered at once.
  EXPECT_EQ(OK, askWithName(*waiter, wire::WAIT_FOR_SERVICE, u"later"));
  // The waiter received the same node twice, from the wait and from the repeat, and still counts
  // one handle. The answered and the cancelled wait have both left the pending count.
  ASSERT_EQ(OK, observer->stats(report));
  EXPECT_NE(std::string::npos, report.find("total: connections 4, handles 1, names 1, pending "
                                           "calls 0,"))
      << report;
}

TEST_F(NoticeTest, ANameReturnsAlongItsLineAndAHolderStepsDown) {
  startDaemon();
  auto earlier = client();
  auto newer = client();
  auto other = client();
  auto lookup = client();
  ASSERT_EQ(OK, earlier->addService(u"svc", localObject(1)));
  // Both use object number 1, but numbers belong to their connection, so these are two nodes.
  ASSERT_EQ(OK, newer->addService(u"svc", localObject(1)));  // the same uid: both in line
  EXPECT_EQ(PERMISSION_DENIED, askWithName(*other, wire::REMOVE_SERVICE, u"svc"));
  EXPECT_EQ(NAME_NOT_FOUND, askWithName(*other, wire::REMOVE_SERVICE, u"none"));

  // The newer steps down: calls reach the earlier again.
  EXPECT_EQ(OK, askWithName(*newer, wire::REMOVE_SERVICE, u"svc"));
  // Taken after the newer stepped down, so this handle names the earlier's node; it is kept to
  // recognise that node below.
  uint32_t handle = handleFor(*lookup, u"svc");
  uint32_t call = lookup->transact(handle, 1, 0);
  Received delivery;
  ASSERT_TRUE(earlier->nextDelivery(delivery));
  earlier->reply(delivery.header.id, OK);
  Received reply;
  ASSERT_TRUE(lookup->waitReply(call, reply));

  // The newer comes back in front and then closes: the earlier holds it once more.
  ASSERT_EQ(OK, newer->addService(u"svc", localObject(1)));
  EXPECT_NE(handle, handleFor(*lookup, u"svc"));
  newer->close();
  std::optional<ObjectRecord> back;
  // The daemon settles the close in its own time, so look-ups repeat until the old handle number
  // returns. If it never does, the check after the loop fails.
  for (int i = 0; i < 100000; ++i) {
    back = lookup->checkService(u"svc");
    if (back && back->kind == ObjectRecord::HANDLE && back->value == handle) break;
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(handle, back->value);
  EXPECT_EQ(OK, askWithName(*earlier, wire::REMOVE_SERVICE, u"svc"));
  back = lookup->checkService(u"svc");
  ASSERT_TRUE(back.has_value());
  // With the line empty the look-up still succeeds; a record of kind NONE says that nobody holds
  // the name.
  EXPECT_EQ(ObjectRecord::NONE, back->kind);
}

}  // namespace
}  // namespace plovex::e2e
