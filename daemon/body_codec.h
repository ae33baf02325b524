// SPDX-License-Identifier: Apache-2.0
// Reading and writing the bodies of the manager's requests and replies, in the parcel layout
// of platform/parcel_layout.h (little-endian, 4-byte aligned, String16 = int32 length, units,
// a 0 unit, zero padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/binder.h"

namespace plovex::daemon {

class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> data) : data_(data) {}

  /// Each read returns false, and consumes nothing, when the value does not fit or is malformed.
  bool readInt32(int32_t& value);
  /// A String16 with a non-negative length, its terminating 0 unit and its padding. The null
  /// string is refused, where a Parcel reads it as the empty string: each request that takes a
  /// name or a text answers BAD_VALUE for it (docs/protocol.md, "The service manager").
  bool readString16(std::u16string& text);
  size_t position() const { return position_; }

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

class BodyWriter {
 public:
  void writeInt32(int32_t value);
  void writeString16(std::u16string_view text);
  /// Appends a record and lists its offset.
  void writeRecord(const ObjectRecord& record);
  /// Appends values encoded already (a String16 as writeString16 writes it, kept so), whose
  /// size is a multiple of 4.
  void writeEncoded(std::span<const uint8_t> bytes);
  /// Writes `value` over the int32 written at `position` (a count known only at the end).
  void setInt32At(size_t position, int32_t value);

  const std::vector<uint8_t>& data() const { return data_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }

 private:
  std::vector<uint8_t> data_;
  std::vector<uint32_t> offsets_;
};

/// Bytes that writeString16 takes for `text`.
size_t encodedString16Size(const std::u16string& text);

}  // namespace plovex::daemon
