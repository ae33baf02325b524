// SPDX-License-Identifier: Apache-2.0
// What the tool's tests expect, written down independently of the code under test: the usage
// text as users read it, and request bytes laid out by hand from the parcel encoding. Used by
// the unit tests and the end-to-end tests alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

/// Request bytes laid out by hand: little-endian int32 values, strings as length, UTF-16 units,
/// a zero unit and padding to 4 bytes, null strings as -1, null references as 16 zero bytes.
class Bytes {
 public:
  Bytes& i32(int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      bytes_.push_back(static_cast<uint8_t>(bits >> shift));
    }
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

/// Lowercase hex pairs, as plovex-mock's log writes a request.
inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex.push_back(DIGITS[byte >> 4]);
    hex.push_back(DIGITS[byte & 0x0F]);
  }
  return hex;
}

}  // namespace plovex::testing
