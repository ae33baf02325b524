// SPDX-License-Identifier: Apache-2.0
// Shared by the plovex_*_test.cc files: each test gets its own plovexd on a socket in a fresh
// temporary folder, starts the plovex-mock services it needs, and runs the built plovex
// against them. Every process started here is stopped by its pid in TearDown (or, should an
// assertion end the test early, by the harness's destructors).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/daemon_harness.h"

namespace plovex::e2e {

class PlovexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    daemon_ = harness::startDaemon(dir_.path(), {}, &error);
    ASSERT_TRUE(daemon_ != nullptr) << error;
    socket_ = harness::daemonSocketPath(dir_.path());
  }

  void TearDown() override {
    for (std::unique_ptr<harness::Process>& mock : mocks_) stop(*mock);
    if (daemon_ != nullptr) stop(*daemon_);
  }

  /// Starts plovex-mock with `args` on this test's daemon and waits until it is ready.
  harness::Process* startMock(const std::vector<std::string>& args) {
    std::string error;
    std::unique_ptr<harness::Process> mock = harness::startMock(socket_, args, &error);
    EXPECT_TRUE(mock != nullptr) << error;
    if (mock == nullptr) return nullptr;
    mocks_.push_back(std::move(mock));
    return mocks_.back().get();
  }

  /// Runs `plovex WORDS...` against this test's daemon (or `socket` when given).
  harness::ProgramResult plovex(const std::vector<std::string>& words) {
    return plovexOn(socket_, words);
  }
  static harness::ProgramResult plovexOn(const std::string& socket,
                                         const std::vector<std::string>& words) {
    std::vector<std::string> argv{plovexPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return harness::runProgram(argv, {"PLOVEX_SOCKET=" + socket});
  }

  /// Start options that point a child at this test's daemon.
  harness::ProcessOptions withSocket() const {
    harness::ProcessOptions options;
    options.env.push_back("PLOVEX_SOCKET=" + socket_);
    return options;
  }

  static std::string plovexPath() { return harness::binaryPath("plovex"); }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void stop(harness::Process& process) {
    if (!process.running()) return;
    process.signal(SIGTERM);
    process.waitExit();
  }

  harness::TempDir dir_;
  std::string socket_;
  std::unique_ptr<harness::Process> daemon_;
  std::vector<std::unique_ptr<harness::Process>> mocks_;
};

/// Describes a command line in a failure message.
inline std::string described(const std::vector<std::string>& words) {
  std::string text = "plovex";
  for (const std::string& word : words) text += " '" + word + "'";
  return text;
}

}  // namespace plovex::e2e
