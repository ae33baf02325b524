// SPDX-License-Identifier: Apache-2.0
// The parcel layout in one place, for every codec of parcel bytes: Parcel and ParcelDecoder in
// the library, the daemon's BodyReader and BodyWriter, and the frame codec (the DESCRIBE body,
// the object records it checks and rewrites). Not installed.
//
//   int32 / uint32 / int64  4 or 8 bytes, little-endian
//   String16                int32 length in UTF-16 units, the units, one 0 unit, zero padding
//                           to a multiple of 4: string16Size(length) bytes in all
//   null string             int32 -1 (NULL_STRING_LENGTH) and nothing else; any negative length
//                           reads as the null string
//   object record           OBJECT_RECORD_SIZE bytes: uint32 kind, uint32 flags, uint64 value
//
// The helpers never look past the span they are given; sizes are computed in 64 bits, so that
// no length read off the wire wraps. What a codec does with a null string or a missing 0 unit
// is its own choice (Parcel reads both leniently, the daemon refuses them): locateString16 only
// says what lies there.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/binder.h"

namespace plovex::parcel_layout {

constexpr size_t OBJECT_RECORD_SIZE = 16;
constexpr int32_t NULL_STRING_LENGTH = -1;
/// The most units a String16 may have: its length and its size in bytes both fit an int32.
constexpr size_t MAX_STRING16_UNITS = INT32_MAX / 2;

/// `length` rounded up to the 4-byte alignment of every value.
constexpr uint64_t paddedSize(uint64_t length) { return (length + 3) & ~uint64_t{3}; }
/// The bytes a String16 of `units` units takes: length, units, the 0 unit, padding.
constexpr uint64_t string16Size(uint64_t units) { return 4 + paddedSize(2 * (units + 1)); }

inline uint32_t loadUint32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
inline uint64_t loadUint64(const uint8_t* bytes) {
  return static_cast<uint64_t>(loadUint32(bytes)) | static_cast<uint64_t>(loadUint32(bytes + 4))
                                                        << 32;
}
inline char16_t loadUnit(const uint8_t* bytes) {
  return static_cast<char16_t>(bytes[0] | bytes[1] << 8);
}
inline void storeUint32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void storeUint64(uint8_t* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

/// What the String16 at some position of some bytes is.
struct String16Field {
  enum Kind {
    TEXT,          // `units` units; `size` bytes, all inside the span
    NULL_STRING,   // a negative length; `size` is 4
    DOES_NOT_FIT,  // not even the length, or not the whole encoding, before the end
  };
  Kind kind = DOES_NOT_FIT;
  uint32_t units = 0;
  size_t size = 0;
};

/// Reads the length of the String16 at `position` of `data` and checks that all of it fits.
inline String16Field locateString16(std::span<const uint8_t> data, size_t position) {
  String16Field field;
  if (position > data.size() || data.size() - position < 4) return field;
  auto length = static_cast<int32_t>(loadUint32(data.data() + position));
  if (length < 0) {
    field.kind = String16Field::NULL_STRING;
    field.size = 4;
    return field;
  }
  uint64_t size = string16Size(static_cast<uint32_t>(length));
  if (size > data.size() - position) return field;
  field.kind = String16Field::TEXT;
  field.units = static_cast<uint32_t>(length);
  field.size = static_cast<size_t>(size);
  return field;
}

/// Whether the TEXT field at `start` (where its length is) ends its units with a 0 unit.
inline bool hasZeroUnit(const uint8_t* start, const String16Field& field) {
  return loadUnit(start + 4 + 2 * size_t{field.units}) == 0;
}
/// Whether the bytes after the 0 unit of the TEXT field at `start` are all 0.
inline bool hasZeroPadding(const uint8_t* start, const String16Field& field) {
  for (size_t at = 4 + 2 * (size_t{field.units} + 1); at < field.size; ++at) {
    if (start[at] != 0) return false;
  }
  return true;
}

/// Copies the units of the TEXT field at `start` into `out` (room for field.units units).
inline void loadUnits(const uint8_t* start, const String16Field& field, char16_t* out) {
  const uint8_t* unit = start + 4;
  if constexpr (std::endian::native == std::endian::little) {
    if (field.units != 0) std::memcpy(out, unit, 2 * size_t{field.units});  // the wire's order
  } else {
    for (size_t i = 0; i < field.units; ++i, unit += 2) out[i] = loadUnit(unit);
  }
}

/// Writes `text` as a String16 into `out`, which has string16Size(text.size()) bytes; the
/// caller has checked that text.size() <= MAX_STRING16_UNITS.
inline void storeString16(uint8_t* out, std::u16string_view text) {
  storeUint32(out, static_cast<uint32_t>(text.size()));
  uint8_t* unit = out + 4;
  if constexpr (std::endian::native == std::endian::little) {
    // The wire's order is the machine's. An empty view may have no data at all, and memcpy
    // takes no null pointer even for no bytes.
    if (!text.empty()) std::memcpy(unit, text.data(), 2 * text.size());
    unit += 2 * text.size();
  } else {
    for (char16_t c : text) {
      *unit++ = static_cast<uint8_t>(c);
      *unit++ = static_cast<uint8_t>(c >> 8);
    }
  }
  uint8_t* end = out + string16Size(text.size());
  while (unit < end) *unit++ = 0;  // the 0 unit and the padding
}

inline ObjectRecord loadRecord(const uint8_t* bytes) {
  ObjectRecord record;
  record.kind = loadUint32(bytes);
  record.flags = loadUint32(bytes + 4);
  record.value = loadUint64(bytes + 8);
  return record;
}

inline void storeRecord(uint8_t* bytes, const ObjectRecord& record) {
  storeUint32(bytes, record.kind);
  storeUint32(bytes + 4, record.flags);
  storeUint64(bytes + 8, record.value);
}

}  // namespace plovex::parcel_layout
