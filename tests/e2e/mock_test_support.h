// SPDX-License-Identifier: Apache-2.0
// Shared by the mock_*_test.cc files: one plovexd for the whole test binary (this process can
// hold only one connection, so every test talks to the same daemon), a client connection to it,
// and small helpers to send transactions and compare bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/strings.h"
#include "testing/daemon_harness.h"

namespace plovex::mocktest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const Parcel& parcel) {
  return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

/// Starts plovexd before the first test and stops it (SIGTERM, then waits) after the last.
class SharedDaemon : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<harness::TempDir>();
    std::string error;
    daemon_ = harness::startDaemon(dir_->path(), {}, &error);
    ASSERT_TRUE(daemon_ != nullptr) << error;
    socket_ = harness::daemonSocketPath(dir_->path());
    // The library reads the socket from the environment on its first connection.
    setenv("PLOVEX_SOCKET", socket_.c_str(), 1);
  }
  void TearDown() override {
    if (daemon_ != nullptr) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(0, daemon_->waitExit());
    }
    daemon_.reset();
    dir_.reset();
  }

  static SharedDaemon& instance() { return *instance_; }
  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return dir_->path(); }

 private:
  static inline SharedDaemon* instance_ = nullptr;
  friend SharedDaemon* registerSharedDaemon();
  std::unique_ptr<harness::TempDir> dir_;
  std::unique_ptr<harness::Process> daemon_;
  std::string socket_;
};

inline SharedDaemon* registerSharedDaemon() {
  SharedDaemon::instance_ = new SharedDaemon;
  ::testing::AddGlobalTestEnvironment(SharedDaemon::instance_);
  return SharedDaemon::instance_;
}
inline SharedDaemon* const sharedDaemon = registerSharedDaemon();

/// The manager, through this process's one connection to the shared daemon.
inline sp<ServiceManager> manager() { return defaultServiceManager(); }

/// Looks `name` up; fails the test when it is not registered.
inline sp<IBinder> findRegistered(const std::string& name) {
  sp<ServiceManager> sm = manager();
  EXPECT_TRUE(sm != nullptr) << "no service manager at " << SharedDaemon::instance().socket();
  if (sm == nullptr) return nullptr;
  sp<IBinder> binder = sm->findService(String16(name.c_str()));
  EXPECT_TRUE(binder != nullptr) << name << " is not registered";
  return binder;
}

struct CallResult {
  status_t status = OK;
  Bytes reply;
};

/// Sends one two-way transaction to `name`.
inline CallResult call(const std::string& name, uint32_t code, const Parcel& request) {
  CallResult result;
  sp<IBinder> binder = findRegistered(name);
  if (binder == nullptr) return {NAME_NOT_FOUND, {}};
  Parcel reply;
  result.status = binder->sendTransaction(code, request, &reply, 0);
  result.reply = bytesOf(reply);
  return result;
}

/// Starts plovex-mock on the shared daemon with `args` and waits for its "ready" line.
inline std::unique_ptr<harness::Process> startMock(const std::vector<std::string>& args) {
  std::string error;
  std::unique_ptr<harness::Process> mock =
      harness::startMock(SharedDaemon::instance().socket(), args, &error);
  EXPECT_TRUE(mock != nullptr) << error;
  return mock;
}

/// Sends SIGTERM and expects the clean exit that it asks for.
inline void stopCleanly(harness::Process& process) {
  process.signal(SIGTERM);
  EXPECT_EQ(0, process.waitExit());
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Waits until the file holds `count` complete lines; their text, or what it holds at the
/// harness's safety deadline (which only a hung mock reaches).
inline std::string waitForLines(const std::string& path, size_t count) {
  std::string text;
  harness::waitUntil([&] {
    text = readFile(path);
    size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines >= count;
  });
  return text;
}

}  // namespace plovex::mocktest
