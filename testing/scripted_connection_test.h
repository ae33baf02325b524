// SPDX-License-Identifier: Apache-2.0
// For the unit tests of platform/client/ and platform/service/: a Connection whose daemon end
// the test plays (daemon_end.h).
// WELCOME is queued before the handshake, so Connection::fromSocket needs no second thread to
// answer it; a script given to playDaemon then runs on a thread of its own while the test
// thread makes calls, and is joined when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "platform/client/connection.h"
#include "testing/daemon_end.h"

namespace plovex::testing {

class ScriptedConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    daemon_ = std::make_unique<DaemonEnd>(fds[1]);
    daemon_->sendWelcome();
    connection_ = Connection::fromSocket(fds[0]);
    ASSERT_NE(nullptr, connection_);
    ASSERT_TRUE(daemon_->expectHello());
  }
  void TearDown() override {
    if (daemonThread_.joinable()) daemonThread_.join();
  }

  /// Plays the daemon on its own thread while the test thread makes calls.
  template <typename Script>
  void playDaemon(Script script) {
    daemonThread_ = std::thread(script);
  }

  std::unique_ptr<DaemonEnd> daemon_;
  sp<Connection> connection_;
  std::thread daemonThread_;
};

}  // namespace plovex::testing
