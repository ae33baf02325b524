// SPDX-License-Identifier: Apache-2.0
// The decoder reads straight from the parcel's bytes with a position of its own, bounded by
// the end of the innermost record, and leaves the parcel's read position alone, except for a
// reference: the parcel finds the object behind a record by its offset.
#include "platform/interface_codec.h"

#include <cstring>

#include "platform/parcel_access.h"

namespace plovex {

namespace {

uint32_t loadUint32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

constexpr size_t OBJECT_RECORD_SIZE = 16;

}  // namespace

bool ParcelDecoder::readString16(String16& text) {
  text = String16();
  if (!take(4)) return false;
  int32_t length = static_cast<int32_t>(loadUint32(parcel_.data() + position_));
  if (length < 0) {
    position_ += 4;
    return false;
  }
  // The units, the zero unit and the padding, as writeString16 lays them out.
  size_t encoded = 4 + padded((static_cast<size_t>(length) + 1) * 2);
  if (!take(encoded)) return false;
  std::u16string units(static_cast<size_t>(length), u'\0');
  const uint8_t* unit = parcel_.data() + position_ + 4;
  for (size_t i = 0; i < units.size(); ++i, unit += 2) {
    units[i] = static_cast<char16_t>(unit[0] | unit[1] << 8);
  }
  text = String16(std::move(units));
  position_ += encoded;
  return true;
}

const uint8_t* ParcelDecoder::readByteArray(size_t& count) {
  count = 0;
  int32_t length = readInt32();
  if (failed_ || length == -1) return nullptr;
  if (length < 0 || !take(padded(static_cast<size_t>(length)))) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* first = parcel_.data() + position_;
  count = static_cast<size_t>(length);
  position_ += padded(count);
  return first;
}

sp<IBinder> ParcelDecoder::readStrongBinder() {
  if (!take(OBJECT_RECORD_SIZE)) return nullptr;
  parcel_.setDataPosition(position_);
  sp<IBinder> binder = parcel_.readStrongBinder();
  // The parcel moves on only past a record it holds an offset for.
  if (parcel_.dataPosition() != position_ + OBJECT_RECORD_SIZE) {
    failed_ = true;
    return nullptr;
  }
  position_ += OBJECT_RECORD_SIZE;
  return binder;
}

ObjectRecord ParcelDecoder::readObjectRecord() {
  ObjectRecord record;
  if (!take(OBJECT_RECORD_SIZE)) return record;
  const uint8_t* bytes = parcel_.data() + position_;
  record.kind = loadUint32(bytes);
  record.flags = loadUint32(bytes + 4);
  record.value = static_cast<uint64_t>(loadUint32(bytes + 8)) |
                 static_cast<uint64_t>(loadUint32(bytes + 12)) << 32;
  position_ += OBJECT_RECORD_SIZE;
  return record;
}

size_t ParcelDecoder::readCount() {
  int32_t count = readInt32();
  if (failed_ || count == -1) return 0;
  if (count < 0 || static_cast<size_t>(count) > remaining() / 4) {
    failed_ = true;
    return 0;
  }
  return static_cast<size_t>(count);
}

size_t ParcelDecoder::enterRecord() {
  size_t outer = end_;
  int32_t size = readInt32();
  if (failed_) return outer;
  if (size < 0 || static_cast<size_t>(size) > remaining() || depth_ >= MAX_RECORD_DEPTH) {
    failed_ = true;
    return outer;
  }
  ++depth_;
  end_ = position_ + static_cast<size_t>(size);
  return outer;
}

void ParcelDecoder::leaveRecord(size_t outerEnd) {
  if (failed_) return;
  position_ = end_;
  end_ = outerEnd;
  --depth_;
}

size_t beginRecord(Parcel& parcel) {
  size_t start = parcel.dataSize();
  parcel.writeInt32(0);
  return start;
}

void endRecord(Parcel& parcel, size_t start) {
  size_t size = parcel.dataSize() - start - 4;
  ParcelAccess::replaceInt32(parcel, start, static_cast<int32_t>(size));
}

}  // namespace plovex
