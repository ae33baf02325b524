// SPDX-License-Identifier: Apache-2.0
#include "daemon/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace plovex::daemon {
namespace {

class ConnectionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_));
    own_.uid = 1;
    caller_.uid = 2;
  }
  void TearDown() override { close(fds_[1]); }

  // Reads `bytes` of what the connection sends, writing it out as the peer takes it.
  void readFromPeer(Connection& connection, size_t bytes) {
    std::vector<uint8_t> sink(64 * 1024);
    size_t read = 0;
    while (read < bytes) {
      ASSERT_TRUE(connection.flush());
      ssize_t n = ::read(fds_[1], sink.data(), std::min(sink.size(), bytes - read));
      if (n > 0) read += static_cast<size_t>(n);
    }
    ASSERT_TRUE(connection.flush());
  }

  int fds_[2];
  UidUsage own_, caller_;
  ucred peer_{1, 1, 3};
};

// Each payer is charged exactly the bytes it queued and not yet written, in the order they were
// queued, and what the queue holds stays within a few blocks of what is queued.
TEST_F(ConnectionQueueTest, EachPayerPaysForItsOwnBytesUntilTheyAreWritten) {
  constexpr size_t CALLS = 5u << 20, REPLIES = 2u << 20;
  {
    Connection connection(16, fds_[0], peer_, 1u << 20, 16, 64, own_);
    connection.output().resize(CALLS, 0x5a);
    connection.queueOutput(&caller_);
    connection.output().resize(REPLIES, 0x33);
    connection.queueOutput();
    EXPECT_EQ(CALLS, caller_.queuedBytes);
    EXPECT_EQ(CALLS, caller_.queuedTowardUid[1]);
    EXPECT_EQ(REPLIES, own_.queuedBytes);
    EXPECT_EQ(CALLS, connection.queuedFor(&caller_));

    // The first bytes written are the caller's: its charge goes first, the connection's uid
    // still pays for all of its own (the socket takes less than a MiB on the way).
    constexpr size_t LEFT = 1u << 20;
    readFromPeer(connection, CALLS - LEFT);
    EXPECT_GT(caller_.queuedBytes, 0u);
    EXPECT_LE(caller_.queuedBytes, LEFT);
    EXPECT_EQ(REPLIES, own_.queuedBytes);
    EXPECT_EQ(caller_.queuedBytes + own_.queuedBytes, connection.queuedBytes());
    readFromPeer(connection, LEFT + REPLIES / 2);
    EXPECT_EQ(0u, caller_.queuedBytes);
    EXPECT_TRUE(caller_.queuedTowardUid.empty());
    EXPECT_LE(own_.queuedBytes, REPLIES / 2);
    EXPECT_LE(connection.heldOutputBytes(), connection.queuedBytes() + 2 * 16 * 1024);

    // A monitor's own frames are paid for by nobody, those before it became one included.
    connection.becomeMonitor();
    EXPECT_EQ(0u, own_.queuedBytes);
    EXPECT_EQ(connection.queuedBytes(), connection.queuedFor(nullptr));
    connection.output().resize(100, 1);
    connection.queueOutput(&caller_);
    EXPECT_EQ(100u, caller_.queuedBytes);
  }
  // What was left unwritten is no one's charge once the connection is gone.
  EXPECT_EQ(0u, own_.queuedBytes);
  EXPECT_EQ(0u, caller_.queuedBytes);
  EXPECT_TRUE(caller_.queuedTowardUid.empty());
}

// The pending calls and waits of a connection count in its uid's totals however they go: taken
// one by one, cancelled by id, or dropped with the connection.
TEST_F(ConnectionQueueTest, PendingCallsAndWaitsStayInStepWithTheUidsTotals) {
  {
    Connection connection(16, fds_[0], peer_, 1u << 20, 16, 64, own_);
    connection.addPendingOut(7, OutgoingCall{20, 1});
    connection.addPendingOut(7, OutgoingCall{21, 1});  // an id reused while the first waits
    connection.addPendingOut(8, OutgoingCall{20, 2});
    connection.setWaits(2, 300);
    EXPECT_EQ(5u, own_.pendingCalls);
    EXPECT_EQ(300u, own_.waitBytes);
    EXPECT_FALSE(connection.takePendingOut(8, 21, 2));  // not where it went
    EXPECT_TRUE(connection.takePendingOut(8, 20, 2));
    EXPECT_EQ(4u, own_.pendingCalls);
    EXPECT_EQ(2u, connection.takePendingOut(7).size());
    EXPECT_EQ(2u, own_.pendingCalls);
    connection.addPendingOut(9, OutgoingCall{20, 3});
    EXPECT_EQ(3u, own_.pendingCalls);

    // The verbs of its state move it one way.
    EXPECT_FALSE(connection.helloDone());
    connection.greeted();
    EXPECT_TRUE(connection.helloDone());
    EXPECT_TRUE(connection.startClosing());
    EXPECT_FALSE(connection.startClosing());
    connection.greeted();
    EXPECT_TRUE(connection.closing());
  }
  EXPECT_EQ(0u, own_.pendingCalls);
  EXPECT_EQ(0u, own_.waitBytes);
  EXPECT_EQ(0u, own_.members);
}

}  // namespace
}  // namespace plovex::daemon
