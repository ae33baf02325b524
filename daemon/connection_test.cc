// SPDX-License-Identifier: Apache-2.0
#include "daemon/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace plovex::daemon {
namespace {

TEST(ConnectionTest, AnOutputQueueMostlyReadGivesItsRoomBackAndCountsWhatItHolds) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  UidUsage usage;
  ucred peer{1, 2, 3};
  constexpr size_t QUEUED = 7u << 20, LEFT = 200u << 10;
  {
    Connection connection(16, fds[0], peer, 1u << 20, 16, 64, usage);
    connection.output().resize(QUEUED, 0x5a);
    connection.syncUsage();
    EXPECT_GE(usage.queuedBytes, QUEUED);
    // The peer reads all but LEFT bytes, a socket buffer at a time.
    std::vector<uint8_t> sink(64 * 1024);
    size_t read = 0;
    while (read < QUEUED - LEFT) {
      ASSERT_TRUE(connection.flush());
      ssize_t n = ::read(fds[1], sink.data(), std::min(sink.size(), QUEUED - LEFT - read));
      if (n > 0) read += static_cast<size_t>(n);
    }
    ASSERT_TRUE(connection.flush());
    EXPECT_LE(connection.queuedBytes(), LEFT);
    // What it holds is about what is left, and that is what its uid is charged.
    EXPECT_LT(connection.heldOutputBytes(), 4 * LEFT);
    EXPECT_EQ(connection.heldOutputBytes(), usage.queuedBytes);
  }
  EXPECT_EQ(0u, usage.queuedBytes);
  close(fds[1]);
}

}  // namespace
}  // namespace plovex::daemon
