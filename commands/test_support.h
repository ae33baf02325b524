// Shared by the tool's unit tests: a writable command line, the expected usage text, request
// bytes built by hand from the parcel layout, and a fixture that records both output streams.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "commands/output.h"
#include "platform/service_manager.h"
#include "platform/strong_pointer.h"
#include "testing/fake_service_manager.h"
#include "testing/recording_output.h"

namespace plovex::testing {

/// The usage text, as users read it.
inline constexpr char EXPECTED_USAGE[] =
    "Usage: plovex [-h|-?]\n"
    "       plovex list\n"
    "       plovex check SERVICE\n"
    "       plovex call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

/// argv as main gets it: writable, zero-terminated strings and a null entry after the last.
class CommandLine {
 public:
  CommandLine(std::initializer_list<std::string> words) : CommandLine(std::vector(words)) {}
  explicit CommandLine(const std::vector<std::string>& words) {
    for (const std::string& word : words) storage_.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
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

/// Request bytes laid out by hand: little-endian int32 values, strings as length, UTF-16 units,
/// a zero unit and padding to 4 bytes, null strings as -1, null references as 16 zero bytes.
class Bytes {
 public:
  Bytes& i32(int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(bits >> shift));
    return *this;
  }
  Bytes& str(const std::u16string& units) {
    i32(static_cast<int32_t>(units.size()));
    for (char16_t unit : units) {
      bytes_.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes_.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes_.push_back(0);
    bytes_.push_back(0);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    return *this;
  }
  Bytes& nullString() { return i32(-1); }
  Bytes& nullBinder() {
    bytes_.insert(bytes_.end(), 16, 0);
    return *this;
  }
  Bytes& append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.bytes_.begin(), more.bytes_.end());
    return *this;
  }
  /// The record of an intent without keys.
  Bytes& emptyIntent() { return i32(-1).i32(-1).i32(-1).i32(0).i32(-1).i32(0).i32(-1); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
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
