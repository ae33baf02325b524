// SPDX-License-Identifier: Apache-2.0
// The fixture of the daemon's end-to-end tests: a temporary folder and a plovexd on a socket
// in it, started in each test with the options it needs and killed by pid at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/daemon_harness.h"
#include "tests/e2e/daemon_raw_client.h"

namespace plovex::e2e {

/// The handle that `client` gets for `name`; the test fails when it is not a handle.
inline uint32_t handleFor(RawClient& client, const std::u16string& name) {
  std::optional<ObjectRecord> record = client.checkService(name);
  EXPECT_TRUE(record.has_value());
  EXPECT_EQ(ObjectRecord::HANDLE, record ? record->kind : ObjectRecord::NONE);
  return record ? static_cast<uint32_t>(record->value) : 0;
}

class DaemonTest : public ::testing::Test {
 protected:
  /// Starts plovexd with `args`; the test fails when it does not get ready.
  void startDaemon(const std::vector<std::string>& args = {}) {
    std::string error;
    daemon_ = harness::startDaemon(dir_.path(), args, &error);
    ASSERT_TRUE(daemon_ != nullptr) << error;
    socket_ = harness::daemonSocketPath(dir_.path());
  }

  /// A client that has said HELLO.
  std::unique_ptr<RawClient> client() {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->open(socket_));
    return c;
  }

  harness::TempDir dir_;
  std::unique_ptr<harness::Process> daemon_;
  std::string socket_;
};

}  // namespace plovex::e2e
