// SPDX-License-Identifier: Apache-2.0
// Call deadlines against a daemon end played by the test: what arrives meanwhile does not move
// them, a call that times out is cancelled and its late reply dropped, and serving a call made
// back into this process does not count against the caller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/binder.h"
#include "platform/client/connection.h"
#include "platform/local_object.h"
#include "testing/daemon_end.h"
#include "testing/scripted_connection_test.h"

namespace plovex {
namespace {

using testing::DaemonEnd;
using testing::parcelWithRecord;
using testing::recordAt;

using CallDeadlineTest = testing::ScriptedConnectionTest;

TEST_F(CallDeadlineTest, OtherFramesDoNotDelayItThenTheCallIsCancelledAndItsReplyDropped) {
  daemonThread_ = std::thread([this] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    // Replies to other ids and deliveries to no object, until the caller gives up.
    uint32_t cancelled = 0;
    while (cancelled == 0) {
      daemon_->sendReply(id + 1000, OK, Parcel());
      wire::DeliverHeader deliver{};
      deliver.objectId = 4242;
      daemon_->sendDeliver(77, deliver, Parcel());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing, not a wait
      while (cancelled == 0 && daemon_->bytesWaiting() > 0) {
        wire::Frame frame;
        ASSERT_TRUE(daemon_->readFrame(frame));
        if (frame.header.type == wire::CANCEL) {
          EXPECT_EQ(0u, frame.header.size);
          cancelled = frame.header.id;
        } else {
          ASSERT_EQ(wire::REPLY, frame.header.type);  // DEAD_OBJECT, for the deliveries
        }
      }
    }
    EXPECT_EQ(id, cancelled);
    // The reply crosses the CANCEL: it carries a handle, which must come back released.
    daemon_->sendReply(id, OK, parcelWithRecord({ObjectRecord::HANDLE, 0, 9}));

    uint32_t next = 0;
    ASSERT_TRUE(daemon_->readTransact(next, header, request));
    // Deliveries sent before the CANCEL are answered first, as the next reader finds them.
    wire::Frame frame;
    do {
      ASSERT_TRUE(daemon_->readFrame(frame));
    } while (frame.header.type == wire::REPLY);
    ASSERT_EQ(wire::RELEASE, frame.header.type);
    uint32_t handle = 0;
    uint32_t count = 0;
    ASSERT_EQ(OK, wire::parseRelease(frame.body, handle, count));
    EXPECT_EQ(9u, handle);
    EXPECT_EQ(1u, count);
    Parcel answer;
    answer.writeInt32(7);
    daemon_->sendReply(next, OK, answer);
  });

  {
    CallTimeoutScope quick(150);
    Parcel reply;
    EXPECT_EQ(TIMED_OUT, connection_->transact(3, 1, Parcel(), &reply, 0));
  }
  // The late reply is not taken for this call's.
  Parcel reply;
  ASSERT_EQ(OK, connection_->transact(3, 2, Parcel(), &reply, 0));
  EXPECT_EQ(7, reply.readInt32());
}

class Slow : public LocalObject {
 public:
  explicit Slow(std::chrono::milliseconds work)
      : LocalObject(String16("test.ISlow")), work_(work) {}

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    std::this_thread::sleep_for(work_);  // the nested call's work
    if (reply != nullptr) reply->writeInt32(11);
    return OK;
  }

 private:
  std::chrono::milliseconds work_;
};

TEST_F(CallDeadlineTest, ServingACallMadeBackIntoThisProcessDoesNotCount) {
  sp<Slow> slow = makeShared<Slow>(std::chrono::milliseconds(600));
  daemonThread_ = std::thread([this] {
    uint32_t outer = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(outer, header, request));
    ObjectRecord record = recordAt(request, 0);
    ASSERT_EQ(ObjectRecord::LOCAL, record.kind);
    wire::DeliverHeader deliver{};
    deliver.objectId = record.value;
    deliver.code = 1;
    daemon_->sendDeliver(90, deliver, Parcel());
    uint32_t id = 0;
    status_t status = 0;
    Parcel answer;
    ASSERT_TRUE(daemon_->readReply(id, status, answer));
    EXPECT_EQ(90u, id);
    EXPECT_EQ(11, answer.readInt32());
    Parcel outerReply;
    outerReply.writeInt32(5);
    daemon_->sendReply(outer, OK, outerReply);
  });

  CallTimeoutScope quick(200);  // shorter than the nested work
  Parcel request;
  request.writeStrongBinder(slow);
  Parcel reply;
  ASSERT_EQ(OK, connection_->transact(3, 9, request, &reply, 0));
  EXPECT_EQ(5, reply.readInt32());
}

TEST(HandshakeDeadlineTest, AWelcomeThatTricklesInPastTheDeadlineIsNoAnswer) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  DaemonEnd daemon(fds[1]);
  std::thread trickle([&daemon] {
    std::vector<uint8_t> welcome;
    wire::appendWelcome(welcome);
    // Each byte comes well within the deadline, the whole frame well after it.
    for (uint8_t byte : welcome) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      if (::send(daemon.fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  sp<Connection> connection;
  {
    CallTimeoutScope quick(200);
    connection = Connection::fromSocket(fds[0]);
  }
  EXPECT_EQ(nullptr, connection);
  trickle.join();
}

}  // namespace
}  // namespace plovex
