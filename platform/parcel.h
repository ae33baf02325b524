// SPDX-License-Identifier: Apache-2.0
// Parcels: the request and reply bodies of transactions.
//
// Encoding: little-endian values, each padded with zero bytes to a multiple of 4.
//   writeInt32        4 bytes, two's complement
//   writeString16     int32 length in UTF-16 units, the units, one 0 unit, padding
//   null string       int32 -1 and nothing else
//   writeStrongBinder a 16-byte ObjectRecord (uint32 kind, uint32 flags, uint64 value)
// Beside its bytes a parcel keeps the offsets of the object records it holds and, for each,
// the reference itself, so that the objects stay alive while the parcel does. The connection
// to the daemon sends the offsets along and fills a received parcel's references.
//
// Readers never read past the end: a read that does not fit sets the error state and yields 0,
// an empty String16 or a null reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/binder.h"
#include "platform/export.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex {

class TextOutput;

class PLOVEX_EXPORT Parcel {
 public:
  Parcel();
  ~Parcel();
  Parcel(const Parcel& other);
  Parcel& operator=(const Parcel& other);
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(Parcel&& other) noexcept;

  // Writers append at the end. Each returns OK or NO_MEMORY; callers may ignore it.
  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeInt64(int64_t value);
  status_t writeString16(const String16& text);
  /// The null string: int32 -1.
  status_t writeNullString16();
  status_t writeInterfaceToken(const String16& descriptor);
  status_t writeStrongBinder(const sp<IBinder>& binder);
  /// Appends bytes as they are, with no padding (for replies scripted byte by byte).
  status_t writeRaw(const void* bytes, size_t length);

  // Readers consume from the read position.
  int32_t readInt32() const;
  uint32_t readUint32() const;
  int64_t readInt64() const;
  /// A negative length (the null string) yields the empty string, as does a read past the end.
  String16 readString16() const;
  /// The reference whose record starts at the read position; null (and the error state) when no
  /// record starts there.
  sp<IBinder> readStrongBinder() const;
  /// Reads an interface token and says whether it equals `descriptor`.
  bool enforceInterface(const String16& descriptor) const;

  const uint8_t* data() const { return bytes_.data(); }
  size_t dataSize() const { return bytes_.size(); }
  size_t dataPosition() const { return position_; }
  void setDataPosition(size_t position) const { position_ = position; }
  size_t dataAvailable() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }
  /// OK, or BAD_VALUE once a read did not fit.
  status_t errorCheck() const { return error_; }

  /// Offsets of the object records, in the order they were written.
  const std::vector<uint32_t>& objectOffsets() const { return offsets_; }
  /// The reference behind each record, parallel to objectOffsets().
  const std::vector<sp<IBinder>>& objects() const { return objects_; }

  /// Empties the parcel and rewinds it.
  void clear();

  /// Writes "Parcel(N bytes)" and one row per 16 bytes as `hexdump -C` lays them out, each
  /// row after a line end and two spaces; no line end after the last row. `flags` is unused.
  void print(TextOutput& out, unsigned flags = 0) const;

 private:
  friend class ParcelAccess;

  /// Replaces the whole content: bytes, then the records' offsets and their references. Used by
  /// the connection for a received parcel; `offsets` must lie inside `bytes` (the sender checks).
  PLOVEX_INTERNAL void setContent(const uint8_t* bytes, size_t size, std::vector<uint32_t> offsets,
                                  std::vector<sp<IBinder>> objects);
  PLOVEX_INTERNAL bool fits(size_t length) const;

  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> offsets_;
  std::vector<sp<IBinder>> objects_;
  mutable size_t position_ = 0;
  mutable status_t error_ = OK;
};

}  // namespace plovex
