// SPDX-License-Identifier: Apache-2.0
// Call deadlines through a real plovexd: a call to a service that never answers returns
// TIMED_OUT and the connection goes on; a nested call whose work outlasts the caller's deadline
// still succeeds; PLOVEX_CALL_TIMEOUT_MS sets the deadline of a process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/binder.h"
#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "testing/daemon_harness.h"
#include "tests/e2e/library_test_protocol.h"

namespace plovex {
namespace {

using namespace library_test;

class LibraryDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = harness::startDaemon(dir_.path(), {}, &error);
    ASSERT_NE(nullptr, daemon_) << error;
    socket_ = harness::daemonSocketPath(dir_.path());
    ::setenv("PLOVEX_SOCKET", socket_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& service : services_) {
      service->signal(SIGKILL);
      service->waitExit();
    }
    if (daemon_ != nullptr) {
      daemon_->signal(SIGTERM);
      daemon_->waitExit();
    }
  }

  /// Starts library-test-program serving `name` and waits for its "ready".
  harness::Process* startService(const std::string& name) {
    std::string error;
    std::unique_ptr<harness::Process> service = harness::startServing(
        socket_, {harness::binaryPath("library-test-program"), "serve", name}, &error);
    EXPECT_NE(nullptr, service) << error;
    if (service == nullptr) return nullptr;
    services_.push_back(std::move(service));
    return services_.back().get();
  }

  sp<IBinder> find(const char* name) {
    sp<ServiceManager> manager = defaultServiceManager();
    return manager != nullptr ? manager->findService(String16(name)) : nullptr;
  }

  harness::TempDir dir_;
  std::unique_ptr<harness::Process> daemon_;
  std::string socket_;
  std::vector<std::unique_ptr<harness::Process>> services_;
};

TEST_F(LibraryDeadlineTest, ACallThatIsNeverAnsweredTimesOutAndTheConnectionGoesOn) {
  harness::Process* stuck = startService("stuck");
  ASSERT_NE(nullptr, stuck);
  ASSERT_NE(nullptr, startService("answering"));
  sp<IBinder> blocker = find("stuck");
  ASSERT_NE(nullptr, blocker);
  {
    CallTimeoutScope quick(300);
    Parcel reply;
    EXPECT_EQ(TIMED_OUT, blocker->sendTransaction(BLOCK, Parcel(), &reply));
  }
  std::string line;
  ASSERT_TRUE(stuck->readLine(line));
  EXPECT_EQ("blocked", line);
  // The daemon was told to forget the call: the same connection keeps working.
  sp<IBinder> answering = find("answering");
  ASSERT_NE(nullptr, answering);
  Parcel request;
  request.writeInt32(41);
  Parcel reply;
  ASSERT_EQ(OK, answering->sendTransaction(ECHO, request, &reply));
  EXPECT_EQ(41, reply.readInt32());
}

TEST_F(LibraryDeadlineTest, TheEnvironmentSetsTheDeadlineOfAProcess) {
  ASSERT_NE(nullptr, startService("stuck"));
  harness::ProgramResult result = harness::runProgram(
      {harness::binaryPath("library-test-program"), "call", "stuck", std::to_string(BLOCK)},
      {"PLOVEX_SOCKET=" + socket_, "PLOVEX_CALL_TIMEOUT_MS=300"});
  EXPECT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ(std::to_string(TIMED_OUT) + "\n", result.out);
}

// Answers after doing work that takes longer than the caller's deadline.
class SlowCallback : public LocalObject {
 public:
  SlowCallback() : LocalObject(String16("test.ISlowCallback")) {}

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the work itself
    if (reply != nullptr) reply->writeInt32(42);
    return OK;
  }
};

TEST_F(LibraryDeadlineTest, ANestedCallLongerThanTheCallersDeadlineStillSucceeds) {
  ASSERT_NE(nullptr, startService("relay"));
  sp<IBinder> relay = find("relay");
  ASSERT_NE(nullptr, relay);
  sp<SlowCallback> callback = makeShared<SlowCallback>();
  // relay calls the callback back on this thread, which serves it while it waits.
  CallTimeoutScope quick(300);
  Parcel request;
  request.writeStrongBinder(callback);
  request.writeUint32(1);
  Parcel reply;
  ASSERT_EQ(OK, relay->sendTransaction(FORWARD, request, &reply));
  EXPECT_EQ(OK, reply.readInt32());
  EXPECT_EQ(42, reply.readInt32());
}

}  // namespace
}  // namespace plovex
