// SPDX-License-Identifier: Apache-2.0
// A call cancelled from another thread against a daemon end played by the test: it stops
// waiting at once, whether it reads for itself or waits behind another call's reader, the
// daemon is told with CANCEL, a reply that still comes is dropped, and the next call works.
#include "platform/call_cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/binder.h"
#include "platform/client/connection.h"
#include "testing/connection_peer.h"
#include "testing/daemon_end.h"
#include "testing/scripted_connection_test.h"

namespace plovex {
namespace {

using CallCancelTest = testing::ScriptedConnectionTest;
using Clock = std::chrono::steady_clock;

// Until `ready` holds; each look takes mutex_, so the wait is short and never fixed.
template <typename Ready>
void waitUntil(Ready ready) {
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Parcel answerOf(int32_t value) {
  Parcel answer;
  answer.writeInt32(value);
  return answer;
}

TEST_F(CallCancelTest, ACancelledCallStopsWaitingAtOnceIsCancelledAndTheNextCallWorks) {
  for (bool behindAnotherReader : {false, true}) {
    SCOPED_TRACE(behindAnotherReader ? "behind another call's reader" : "reading for itself");
    ConnectionTestPeer peer(*connection_);
    CallTimeoutScope patient(30000);  // far longer than the test waits for anything
    std::promise<void> readerBusy;
    std::thread other;
    uint32_t otherId = 0;
    wire::TransactHeader header{};
    Parcel request;
    if (behindAnotherReader) {
      other = std::thread([this] {
        CallTimeoutScope patientToo(30000);
        Parcel reply;
        EXPECT_EQ(OK, connection_->transact(3, 1, Parcel(), &reply, 0));
        EXPECT_EQ(5, reply.readInt32());
      });
      ASSERT_TRUE(daemon_->readTransact(otherId, header, request));
      waitUntil([&peer] { return peer.readerActive(); });
    }

    CallCancel cancel;
    std::thread daemon([&] {
      uint32_t id = 0;
      wire::TransactHeader mine{};
      Parcel sent;
      ASSERT_TRUE(daemon_->readTransact(id, mine, sent));
      if (behindAnotherReader) waitUntil([&peer] { return peer.waitingThreads() == 1; });
      cancel.cancel();
      wire::Frame frame;
      ASSERT_TRUE(daemon_->readFrame(frame));
      ASSERT_EQ(wire::CANCEL, frame.header.type);
      EXPECT_EQ(id, frame.header.id);
      daemon_->sendReply(id, OK, answerOf(99));  // crosses the CANCEL: nobody's
      if (behindAnotherReader) daemon_->sendReply(otherId, OK, answerOf(5));
      uint32_t next = 0;
      ASSERT_TRUE(daemon_->readTransact(next, mine, sent));
      daemon_->sendReply(next, OK, answerOf(7));
    });

    Clock::time_point began = Clock::now();
    {
      CallCancelScope scope(cancel);
      Parcel reply;
      EXPECT_EQ(TIMED_OUT, connection_->transact(3, 2, Parcel(), &reply, 0));
    }
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));  // not at its deadline
    if (other.joinable()) other.join();
    Parcel reply;
    ASSERT_EQ(OK, connection_->transact(3, 3, Parcel(), &reply, 0));
    EXPECT_EQ(7, reply.readInt32());
    daemon.join();
  }
}

TEST_F(CallCancelTest, ACallMadeWithATrippedTokenSendsNothing) {
  CallCancel cancel;
  cancel.cancel();
  {
    CallCancelScope scope(cancel);
    Parcel reply;
    EXPECT_EQ(TIMED_OUT, connection_->transact(3, 1, Parcel(), &reply, 0));
  }
  // Nothing went out for the cancelled call: the daemon's next frame is this call's.
  std::thread daemon([this] {
    uint32_t id = 0;
    wire::TransactHeader header{};
    Parcel request;
    ASSERT_TRUE(daemon_->readTransact(id, header, request));
    EXPECT_EQ(2u, header.code);
    daemon_->sendReply(id, OK, answerOf(8));
  });
  Parcel reply;
  EXPECT_EQ(OK, connection_->transact(3, 2, Parcel(), &reply, 0));
  EXPECT_EQ(8, reply.readInt32());
  daemon.join();
}

}  // namespace
}  // namespace plovex
