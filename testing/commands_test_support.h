// SPDX-License-Identifier: Apache-2.0
// Shared by the tool's unit tests: a writable command line and a fixture that records both
// output streams.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "commands/output.h"
#include "platform/service_manager_interface.h"
#include "platform/strong_pointer.h"
#include "testing/fake_service_manager.h"
#include "testing/recording_output.h"
#include "testing/test_expectations.h"

namespace plovex::testing {

/// argv as main gets it: writable, zero-terminated strings and a null entry after the last.
class CommandLine {
 public:
  CommandLine(std::initializer_list<std::string> words) : CommandLine(std::vector(words)) {}
  explicit CommandLine(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
      storage_.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
    }
    for (std::vector<char>& word : storage_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

/// Records what the commands write; the manager is a fake with nothing registered.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { replaceStreamsForTesting(&out_, &err_); }
  void TearDown() override { replaceStreamsForTesting(nullptr, nullptr); }

  RecordingOutput out_;
  RecordingOutput err_;
  sp<FakeServiceManager> fake_ = makeShared<FakeServiceManager>();
  sp<ServiceManager> manager_{fake_};
  int status_ = 0;
};

}  // namespace plovex::testing
