// SPDX-License-Identifier: Apache-2.0
// The decoder reads straight from the parcel's bytes with a position of its own, bounded by
// the end of the innermost record, and leaves the parcel's read position alone, except for a
// reference: the parcel finds the object behind a record by its offset.
#include "platform/interface_codec.h"

#include <cstring>
#include <span>

#include "platform/parcel_access.h"
#include "platform/parcel_layout.h"

namespace plovex {

namespace {

using parcel_layout::OBJECT_RECORD_SIZE;
using parcel_layout::String16Field;

size_t padded(size_t length) { return static_cast<size_t>(parcel_layout::paddedSize(length)); }

}  // namespace

bool ParcelDecoder::readString16(String16& text) {
  text = String16();
  if (!take(4)) return false;
  // Bounded by the innermost record, not only by the data.
  String16Field field = parcel_layout::locateString16(std::span(parcel_.data(), end_), position_);
  if (field.kind == String16Field::NULL_STRING) {
    position_ += field.size;
    return false;
  }
  if (field.kind != String16Field::TEXT) {
    failed_ = true;
    return false;
  }
  std::u16string units(field.units, u'\0');
  parcel_layout::loadUnits(parcel_.data() + position_, field, units.data());
  text = String16(std::move(units));
  position_ += field.size;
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
  record = parcel_layout::loadRecord(parcel_.data() + position_);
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
