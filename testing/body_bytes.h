// SPDX-License-Identifier: Apache-2.0
// The bytes of a parcel, written and read by hand for the end-to-end tests of plovexd, as
// docs/protocol.md lays them out: little-endian values, each padded to 4 bytes; a String16 is
// an int32 length in UTF-16 units, the units, one 0 unit, zero padding; an object record is
// u32 kind, u32 flags, u64 value, and its offset is listed. Nothing here uses the codecs of the
// daemon or the library, so a fault in theirs cannot hide behind the same fault on the test's
// side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/binder.h"

namespace plovex::harness {

class BodyBytes {
 public:
  void writeUint32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      data_.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  void writeInt32(int32_t value) { writeUint32(static_cast<uint32_t>(value)); }
  void writeUint64(uint64_t value) {
    writeUint32(static_cast<uint32_t>(value));
    writeUint32(static_cast<uint32_t>(value >> 32));
  }
  void writeString16(std::u16string_view text) {
    writeInt32(static_cast<int32_t>(text.size()));
    for (char16_t unit : text) writeUnit(unit);
    writeUnit(0);
    while (data_.size() % 4 != 0) data_.push_back(0);
  }
  /// Appends a record and lists its offset.
  void writeRecord(const ObjectRecord& record) {
    offsets_.push_back(static_cast<uint32_t>(data_.size()));
    writeUint32(record.kind);
    writeUint32(record.flags);
    writeUint64(record.value);
  }

  const std::vector<uint8_t>& data() const { return data_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }

 private:
  void writeUnit(char16_t unit) {
    data_.push_back(static_cast<uint8_t>(unit));
    data_.push_back(static_cast<uint8_t>(unit >> 8));
  }

  std::vector<uint8_t> data_;
  std::vector<uint32_t> offsets_;
};

/// Reads what BodyBytes writes. Each read returns false, and consumes nothing, when the value
/// does not fit or (a String16) is malformed.
class BodyBytesReader {
 public:
  explicit BodyBytesReader(std::span<const uint8_t> data) : data_(data) {}

  bool readUint32(uint32_t& value) {
    if (data_.size() - position_ < 4) return false;
    value = uint32At(position_);
    position_ += 4;
    return true;
  }
  bool readInt32(int32_t& value) {
    uint32_t raw = 0;
    if (!readUint32(raw)) return false;
    value = static_cast<int32_t>(raw);
    return true;
  }
  /// A String16 with a length of 0 or more, its 0 unit and its zero padding.
  bool readString16(std::u16string& text) {
    if (data_.size() - position_ < 4) return false;
    const uint32_t length = uint32At(position_);
    if (length > 0x7fffffffu) return false;
    const size_t units = (size_t{length} + 1) * 2;
    const size_t size = 4 + (units + 3) / 4 * 4;
    if (data_.size() - position_ < size) return false;
    std::u16string read;
    for (size_t i = 0; i <= length; ++i) {
      const size_t at = position_ + 4 + 2 * i;
      const auto unit = static_cast<char16_t>(data_[at] | data_[at + 1] << 8);
      if (i < length) read.push_back(unit);
      if (i == length && unit != 0) return false;
    }
    for (size_t at = position_ + 4 + units; at < position_ + size; ++at) {
      if (data_[at] != 0) return false;
    }
    text = std::move(read);
    position_ += size;
    return true;
  }
  size_t position() const { return position_; }

 private:
  uint32_t uint32At(size_t at) const {
    return uint32_t{data_[at]} | uint32_t{data_[at + 1]} << 8 | uint32_t{data_[at + 2]} << 16 |
           uint32_t{data_[at + 3]} << 24;
  }

  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

}  // namespace plovex::harness
